# Every third-party package, found once at the top so that each layer sees
# the same imported targets. scripts/setup.sh installs all of them.

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS
             thread system filesystem serialization date_time chrono program_options)
find_package(OpenCV 4 REQUIRED COMPONENTS
             core imgproc calib3d features2d video imgcodecs)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(glm REQUIRED)
# Two Debian packages install a configuration named NLopt; take the C/C++ one.
find_package(NLopt REQUIRED CONFIG
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/nlopt NO_DEFAULT_PATH)
find_package(assimp REQUIRED)
find_package(zfp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

# GLM: radians everywhere, and the experimental extensions (quaternion
# helpers, decompositions) that the geometry math uses.
if(TARGET glm::glm)
  set(CORVANTA_GLM glm::glm)
else()
  set(CORVANTA_GLM glm)
endif()
add_library(corvanta_glm INTERFACE)
target_link_libraries(corvanta_glm INTERFACE ${CORVANTA_GLM})
target_compile_definitions(corvanta_glm INTERFACE GLM_FORCE_RADIANS GLM_ENABLE_EXPERIMENTAL)

if(CORVANTA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CORVANTA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
