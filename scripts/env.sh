# Shared by the build scripts: one ccache for every clone of the project on
# this machine. Paths under the clone's parent folder are hashed relative to
# the build folder, so a fresh clone (CI's, or a second work tree) reuses what
# another clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

# The optimised build that users, the demo and the benchmarks get. Tests and
# benchmarks are configured in it too, so the three scripts share one build
# folder and nothing is compiled twice.
release_build=${BUILD_DIR:-build/release}
configure_release() {
  cmake -S . -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCORVANTA_SANITIZE=OFF -DCORVANTA_BUILD_TESTS=ON -DCORVANTA_BUILD_BENCH=ON
}
