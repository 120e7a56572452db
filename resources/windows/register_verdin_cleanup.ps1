# Registers C:\k\verdin_cleanup.ps1 as a machine shutdown script of the local
# group policy, so that the node removes the Verdin network when it shuts down.
# Nothing is registered when the Verdin archive brought no clean-up script.

$cleanupScript = "C:\k\verdin_cleanup.ps1"

if (Test-Path -Path "C:\k\verdin\Clean-VerdinNetwork.ps1") {
    $methodName = "Shutdown"
    $registryBase = "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Group Policy"
    $scriptKeys = @(
        "$registryBase\Scripts\$methodName\0",
        "$registryBase\State\Machine\Scripts\$methodName\0"
    )
    $groupPolicyFolder = "$env:SystemRoot\System32\GroupPolicy\Machine"
    $scriptsFolder = "$groupPolicyFolder\Scripts\$methodName"

    if (-not (Test-Path -Path $scriptsFolder)) {
        New-Item -ItemType Directory -Path $scriptsFolder -Force | Out-Null
    }
    foreach ($scriptKey in $scriptKeys) {
        if (-not (Test-Path -Path "$scriptKey\0")) {
            New-Item -Path "$scriptKey\0" -Force | Out-Null
        }
    }

    foreach ($scriptKey in $scriptKeys) {
        New-ItemProperty -Path $scriptKey -Name "DisplayName" -Value "Local Group Policy" -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptKey -Name "FileSysPath" -Value $groupPolicyFolder -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptKey -Name "GPO-ID" -Value "LocalGPO" -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptKey -Name "GPOName" -Value "Local Group Policy" -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptKey -Name "SOM-ID" -Value "Local" -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptKey -Name "PSScriptOrder" -Value 2 -PropertyType DWord -Force | Out-Null

        $scriptItemKey = "$scriptKey\0"
        New-ItemProperty -Path $scriptItemKey -Name "Script" -Value $cleanupScript -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptItemKey -Name "Parameters" -Value $methodName -PropertyType String -Force | Out-Null
        New-ItemProperty -Path $scriptItemKey -Name "IsPowershell" -Value 1 -PropertyType DWord -Force | Out-Null
        New-ItemProperty -Path $scriptItemKey -Name "ExecTime" -Value ([byte[]]::new(16)) -PropertyType Binary -Force | Out-Null
    }
}
