# Installs the Verdin network agent on a Windows worker after kubeadm has
# joined it: unpacks the Verdin archive shipped with the OS image, points the
# kubelet at the node's IP, waits until the cluster has created the agent's
# service account token, installs the agent and Open vSwitch, and starts the
# agent and the kubelet as services.

Write-Host "verdin installation: the bootstrap steps are logged to C:/orlan-windows-bootstrap-debug-log.log"

# Appends a message to the bootstrap log, creating its folder and the file when missing.
function Write-BootstrapLog {
    param([string]$Message)
    $path = "C:/orlan-windows-bootstrap-debug-log.log"
    $folder = Split-Path -Path $path -Parent
    if (-not (Test-Path -Path $folder)) {
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
    }
    if (-not (Test-Path -Path $path)) {
        New-Item -ItemType File -Path $path -Force | Out-Null
    }
    Add-Content -Path $path -Value $Message
    Write-Host "verdin installation: output logs are at $path"
}

# Waits until the API server holds a token for the service account and returns
# it: at most 399 attempts, 5 seconds apart.
function Wait-ServiceAccountToken {
    param([string]$KubeCfgFile, [string]$ServiceAccountName)
    $token = ""
    for ($attempt = 1; $attempt -le 399; $attempt++) {
        Start-Sleep -Seconds 5
        Write-BootstrapLog "1 Attempting to get a SaToken from the APIServer using kubeconfig $KubeCfgFile..."
        $token = & kubectl --kubeconfig $KubeCfgFile get secrets -n kube-system -o "jsonpath={.items[?(@.metadata.annotations['kubernetes\.io/service-account\.name']=='$ServiceAccountName')].data.token}"
        if (-not [string]::IsNullOrEmpty($token)) {
            break
        }
    }
    return $token
}

Write-BootstrapLog "2 Creating C:/verdin/... folders..."
foreach ($folder in @("C:\k\verdin", "C:\var\log\verdin", "C:\k\verdin\bin", "C:\opt\cni\bin", "C:\etc\cni\net.d")) {
    New-Item -ItemType Directory -Path $folder -Force | Out-Null
}

Write-BootstrapLog "3 Adding Windows defender options..."
Add-MpPreference -ExclusionProcess "C:\program files\containerd\ctr.exe"
Add-MpPreference -ExclusionProcess "C:\program files\containerd\containerd.exe"

Write-BootstrapLog "4 Extracting Verdin, Verdin binary should be packed into windows OVA already..."
$verdinArchive = "C:\k\verdin\verdin-windows-advanced.zip"
if (-not (Test-Path -Path $verdinArchive)) {
    Copy-Item -Path "C:\programdata\temp\verdin-windows-advanced.zip" -Destination $verdinArchive
}

Write-BootstrapLog "5 Expanding Verdin..."
Expand-Archive -Path $verdinArchive -DestinationPath "C:\k\verdin" -Force
Copy-Item -Path "C:\k\verdin\bin\verdin-cni.exe" -Destination "C:\opt\cni\bin\verdin.exe" -Force
Copy-Item -Path "C:\k\verdin\bin\host-local.exe" -Destination "C:\opt\cni\bin\host-local.exe" -Force
Copy-Item -Path "C:\k\verdin\etc\verdin-cni.conflist" -Destination "C:\etc\cni\net.d\10-verdin.conflist" -Force

Write-BootstrapLog "7 Get HostIP and set in kubeadm-flags.env"
$env:NODE_NAME = (hostname).ToLower()
$hostConfiguration = Get-NetIPConfiguration | Where-Object { $null -ne $_.IPv4DefaultGateway -and $_.NetAdapter.Status -ne "Disconnected" } | Select-Object -First 1
$hostIP = @($hostConfiguration.IPv4Address)[0].IPAddress
# The file holds one line of kubelet arguments in double quotes: add the node IP before the closing quote.
$kubeadmFlagsFile = "C:\var\lib\kubelet\kubeadm-flags.env"
$kubeadmFlags = Get-Content -Path $kubeadmFlagsFile -TotalCount 1
$kubeadmFlags = $kubeadmFlags.Substring(0, $kubeadmFlags.Length - 1) + " --node-ip=" + $hostIP + '"'
Set-Content -Path $kubeadmFlagsFile -Value $kubeadmFlags -Encoding Ascii

Write-BootstrapLog "8 Get HostIP and set in kubeadm-flags.env"
$kubeConfig = "C:\etc\kubernetes\kubelet.conf"
$verdinAgentToken = Wait-ServiceAccountToken -KubeCfgFile $kubeConfig -ServiceAccountName "verdin-agent"

$apiServer = & kubectl --kubeconfig $kubeConfig config view -o "jsonpath={.clusters[0].cluster.server}"
$verdinAgentConfig = "C:\k\verdin\etc\verdin-agent.conf"
$verdinAgentSettings = (Get-Content -Path $verdinAgentConfig -Raw).Replace('#kubeAPIServerOverride: ""', 'kubeAPIServerOverride: "' + $apiServer + '"')
Set-Content -Path $verdinAgentConfig -Value $verdinAgentSettings -Encoding Ascii -NoNewline

Import-Module "C:\k\verdin\helper.psm1"
Install-VerdinAgent -KubernetesHome "C:\k" -KubeConfig "C:\etc\kubernetes\kubelet.conf" -VerdinHome "C:\k\verdin" -VerdinVersion "1.11.1"
& "C:\k\verdin\Install-OVS.ps1" -ImportCertificate:$false -LocalFile "C:\k\verdin\ovs-win64.zip"

nssm set kubelet Start SERVICE_AUTO_START
nssm install verdin-agent "C:\k\verdin\bin\verdin-agent.exe" "--config=C:\k\verdin\etc\verdin-agent.conf --logtostderr=false --log_dir=C:\var\log\verdin --alsologtostderr --log_file_max_size=100 --log_file_max_num=4"
nssm set verdin-agent DependOnService ovs-vswitchd
nssm set verdin-agent Start SERVICE_AUTO_START

Start-Service kubelet
Start-Service verdin-agent
