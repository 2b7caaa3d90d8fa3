# Every dependency comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(TESSALINE_TESTS OR TESSALINE_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# ICU serves Unicode properties and case mapping to the G-code library.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# SHA-256 for the job library, which the fuzz build compiles too.
find_package(OpenSSL 3 REQUIRED)

if(NOT TESSALINE_FUZZ)
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(CLI11 REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
  pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
  endif()
else()
  pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
  # The core's pure codecs, built on their own for their fuzzers.
  find_package(Boost 1.81 REQUIRED)
  find_package(fmt REQUIRED)
endif()
