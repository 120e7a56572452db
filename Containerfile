# The extension on an empty base: the stripped binary, the shared libraries it
# loads, the loader, and an account for user 65532. No shell, no package
# manager. The build context is the checkout; the root file system is laid out
# beforehand by scripts/image-rootfs.sh (`make image` does both):
#   scripts/image-rootfs.sh build/release/orlan-extension build/image
#   buildah build --pull=never -f Containerfile -t orlan-extension .   (or docker build)
# /packages.txt lists the Debian packages (and versions) of the libraries.
FROM scratch
COPY build/image/rootfs/ /
LABEL org.opencontainers.image.title="orlan-extension" \
      org.opencontainers.image.description="Cluster API runtime extension of Orlan clusters on Norvane"
USER 65532:65532
# HTTPS webhook (8085 unless --webhook-port says otherwise); the deployment
# manifests serve it on 9443, health probes on 8081 and metrics on 8080.
EXPOSE 8085/tcp 9443/tcp 8081/tcp 8080/tcp
ENTRYPOINT ["/orlan-extension"]
