# kelvane's container image: Debian 12 with the client, the certificate store and a user without
# privileges, `kelvane` as the entry point and /work as the working directory.
#
#   docker build -t kelvane .                                  # built from this source
#   docker build --target prebuilt -t kelvane .                # from dist/kelvane_*.deb (scripts/release.sh)
#   docker build --target localservice -t kelvane-localservice .   # the local stand-in, built here
#   docker run --rm --user "$(id -u):$(id -g)" -v "$PWD:/work" kelvane -akey ... -o out.apk ...
#
# The build stages make the Debian packages with scripts/release.sh's tools (CPack); the
# runtime stages install them with apt-get, which brings the libraries and ca-certificates.
ARG DEBIAN=debian:12

# The client's package, built from the source (the client alone: no cpp-httplib, no tests).
FROM ${DEBIAN} AS build
COPY . /src
WORKDIR /src
RUN bash scripts/setup.sh --client dpkg-dev \
 && cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \
 && cmake --build /build -j"$(nproc)" \
 && cd /build && cpack -G DEB -B /debs >/dev/null && rm -rf /debs/_CPack_Packages

# Both packages, the local service's included (setup.sh fetches cpp-httplib's source; CPack
# reads the local service's libraries with file).
FROM ${DEBIAN} AS build-all
COPY . /src
WORKDIR /src
RUN bash scripts/setup.sh dpkg-dev file \
 && cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \
 && cmake --build /build -j"$(nproc)" \
 && cd /build && cpack -G DEB -B /debs >/dev/null && rm -rf /debs/_CPack_Packages

# What every runtime stage shares: the user the programs run as.
FROM ${DEBIAN} AS base
RUN useradd --system --uid 10001 --user-group --home-dir /work --no-create-home --shell /usr/sbin/nologin kelvane \
 && mkdir /work && chown kelvane:kelvane /work

# The client from the release's package in dist/ (scripts/release.sh makes it), built nowhere here.
FROM base AS prebuilt
COPY dist/kelvane_*.deb /tmp/debs/
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/debs/kelvane_*.deb \
 && rm -rf /tmp/debs /var/lib/apt/lists/* \
 && test -e /etc/ssl/certs/ca-certificates.crt
USER kelvane
WORKDIR /work
ENTRYPOINT ["kelvane"]
CMD ["-h"]

# The local stand-in for the service, listening on port 8080 of the container.
FROM base AS localservice
COPY --from=build-all /debs/kelvane-localservice_*.deb /tmp/debs/
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/debs/kelvane-localservice_*.deb \
 && rm -rf /tmp/debs /var/lib/apt/lists/*
USER kelvane
WORKDIR /work
EXPOSE 8080
ENTRYPOINT ["kelvane-localservice", "--listen", "0.0.0.0:8080"]

# The client built from this source: the default target.
FROM base AS runtime
COPY --from=build /debs/kelvane_*.deb /tmp/debs/
RUN apt-get update \
 && apt-get install -y --no-install-recommends /tmp/debs/kelvane_*.deb \
 && rm -rf /tmp/debs /var/lib/apt/lists/* \
 && test -e /etc/ssl/certs/ca-certificates.crt
USER kelvane
WORKDIR /work
ENTRYPOINT ["kelvane"]
CMD ["-h"]
