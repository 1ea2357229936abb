# Every dependency comes from a Debian package (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(DCMTK REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(Boost REQUIRED COMPONENTS system)
find_package(Qt5 REQUIRED COMPONENTS Core Widgets)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenMP REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# OpenJPEG's own CMake package references tools Debian does not ship; pkg-config is clean.
pkg_check_modules(OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2)
# JPEG-LS goes through CharLS 2 (libcharls-dev), never through the CharLS 1 that DCMTK bundles.
pkg_check_modules(CHARLS REQUIRED IMPORTED_TARGET charls>=2.2)

# The date library is header-only here (libhowardhinnant-date-dev).
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(tessaron_date INTERFACE)
target_include_directories(tessaron_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})

# DCMTK's exported config lists targets by module name; bundle what the plug-in uses.
add_library(tessaron_dcmtk INTERFACE)
target_link_libraries(tessaron_dcmtk INTERFACE
  DCMTK::dcmjpeg DCMTK::dcmimage DCMTK::dcmimgle DCMTK::dcmnet
  DCMTK::dcmdata DCMTK::oflog DCMTK::ofstd)
target_include_directories(tessaron_dcmtk SYSTEM INTERFACE ${DCMTK_INCLUDE_DIRS})

add_library(tessaron_openjpeg INTERFACE)
target_link_libraries(tessaron_openjpeg INTERFACE PkgConfig::OPENJP2)

add_library(tessaron_charls INTERFACE)
target_link_libraries(tessaron_charls INTERFACE PkgConfig::CHARLS)

# The test support library, which the benchmarks link too, checks with GoogleTest's assertions.
if(TESSARON_BUILD_TESTS OR TESSARON_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(TESSARON_BUILD_TESTS)
  include(GoogleTest)
endif()
if(TESSARON_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  # The peer of the load and save comparisons (libgdcm-dev); its VTK bridge is not needed.
  set(GDCM_SKIP_USE_VTK ON)
  find_package(GDCM REQUIRED CONFIG)
endif()

# The name the dynamic loader finds an imported shared library by ("libfoo.so.N"), for a library
# that is opened on first use rather than linked.
function(tessaron_library_soname target result)
  foreach(property IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NONE IMPORTED_LOCATION)
    get_target_property(location ${target} ${property})
    if(location)
      break()
    endif()
  endforeach()
  if(NOT location)
    message(FATAL_ERROR "${target}: no library file to take its name from")
  endif()
  get_filename_component(location "${location}" REALPATH)
  get_filename_component(name "${location}" NAME)
  string(REGEX REPLACE "^(lib[^/]*\\.so\\.[0-9]+).*$" "\\1" soname "${name}")
  set(${result} "${soname}" PARENT_SCOPE)
endfunction()
