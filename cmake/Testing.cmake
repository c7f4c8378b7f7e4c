# What every test folder builds on: ctest, GoogleTest and its test discovery.
# The core-only configuration includes it too, so that tests/core builds
# either way.

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
