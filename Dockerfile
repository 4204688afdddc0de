# quorvane-check's exporter in a container: the Debian package is built in a Debian 12 image and
# installed into a slim one, where the exporter runs as an unprivileged user on port 9799.
#   docker build -t quorvane .
#   docker run --rm -p 127.0.0.1:9799:9799 \
#     -v /etc/quorvane/quorvane-check.yml:/etc/quorvane/quorvane-check.yml:ro \
#     -v /etc/quorvane/secrets:/run/credentials:ro quorvane
# The config names secret files as ${CREDENTIALS_DIRECTORY}/NAME, as under systemd; here that
# directory is /run/credentials.

FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake make pkg-config nettle-dev zlib1g-dev libutf8proc-dev libyaml-cpp-dev libgnutls28-dev \
      libcrypt-dev dpkg-dev file \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF \
 && cmake --build /build -j"$(nproc)" \
 && cd /build && cpack -G DEB

FROM debian:12-slim
COPY --from=build /build/quorvane_*.deb /tmp/
# apt installs the dependencies that the package names (dpkg-shlibdeps computed them, and
# libgnutls30, which quorvane-check loads for stuns: and turns: targets). ca-certificates, the
# trust store those checks use without a ca_file, is only recommended: named here, as
# --no-install-recommends would leave it out.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/quorvane_*.deb ca-certificates \
 && rm -rf /var/lib/apt/lists/* /tmp/quorvane_*.deb \
 && useradd --system --uid 10001 --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quorvane
ENV CREDENTIALS_DIRECTORY=/run/credentials
USER quorvane
EXPOSE 9799
# Inside the container the exporter listens on every address, so that a published port reaches
# it; publish it on 127.0.0.1 (as above) to keep it local to the host.
ENTRYPOINT ["/usr/bin/quorvane-check", "--listen", "0.0.0.0:9799", "--config", "/etc/quorvane/quorvane-check.yml"]
