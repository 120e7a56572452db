# The extension on an empty base: the stripped binary, the shared libraries it
# loads, the loader, and an account for user 65532. No shell, no package
# manager. The build context is the checkout; the root file system is laid out
# beforehand by scripts/image-rootfs.sh (`make image` does both):
#   scripts/image-rootfs.sh build/release/orlan-extension build/image
#   buildah build --pull=never -f Containerfile -t orlan-extension .   (or docker build)
# /packages.txt lists the Debian packages (and versions) of the libraries.
# The build arguments fill the OCI labels; scripts/build-image.sh takes the
# version and revision from the binary's --version and the creation time from
# SOURCE_DATE_EPOCH (default: the time of the last commit).
FROM scratch
ARG VERSION=unknown
ARG REVISION=unknown
ARG CREATED=1970-01-01T00:00:00Z
ARG SOURCE=https://git.orlan.io/orlan/orlan-extension
ARG LICENSES=LicenseRef-Orlan-Proprietary
COPY build/image/rootfs/ /
LABEL org.opencontainers.image.title="orlan-extension" \
      org.opencontainers.image.description="Cluster API runtime extension of Orlan clusters on Norvane" \
      org.opencontainers.image.vendor="Orlan" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.created="${CREATED}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.licenses="${LICENSES}"
USER 65532:65532
# HTTPS webhook (8085 unless --webhook-port says otherwise); the deployment
# manifests serve it on 9443, health probes on 8081 and metrics on 8080.
EXPOSE 8085/tcp 9443/tcp 8081/tcp 8080/tcp
ENTRYPOINT ["/orlan-extension"]
