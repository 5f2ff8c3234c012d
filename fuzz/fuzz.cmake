# Shared by the fuzz folders: the instrumentation flags, a helper to declare a target, and
# fuzz_base, the general-purpose libraries most parsers sit on, compiled again with coverage and
# sanitizers so the ordinary build is untouched. Beast's units (connection.cpp,
# request_parser.cpp) stay out, as the slowest units of the tree: the one target that needs the
# parser builds it apart (fuzz/http). Every fuzz folder includes this file: the variables are set
# for each, the targets and the function only once.

get_filename_component(FUZZ_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                   -fno-sanitize-recover=undefined)
set(FUZZ_EXE_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

find_package(OpenSSL 3 REQUIRED)
if(TARGET fuzz_base)
  return()
endif()

file(GLOB _fuzz_base_sources CONFIGURE_DEPENDS
     ${FUZZ_ROOT}/src/lib/errors/*.cpp ${FUZZ_ROOT}/src/lib/context/*.cpp
     ${FUZZ_ROOT}/src/lib/text/*.cpp ${FUZZ_ROOT}/src/lib/json/*.cpp ${FUZZ_ROOT}/src/lib/log/*.cpp
     ${FUZZ_ROOT}/src/lib/crypto/*.cpp ${FUZZ_ROOT}/src/lib/http/*.cpp ${FUZZ_ROOT}/src/lib/os/*.cpp
     ${FUZZ_ROOT}/src/lib/time/*.cpp ${FUZZ_ROOT}/src/lib/cli/*.cpp)
list(FILTER _fuzz_base_sources EXCLUDE REGEX "/lib/http/(connection|request_parser)\\.cpp$")
add_library(fuzz_base STATIC ${_fuzz_base_sources})
target_include_directories(fuzz_base PUBLIC ${FUZZ_ROOT}/src)
target_compile_options(fuzz_base PRIVATE ${FUZZ_LIB_FLAGS})
target_link_libraries(fuzz_base PUBLIC OpenSSL::Crypto Threads::Threads)

# fuzz_library(<name> <sources...> [LIBS ...]): a unit of the tree compiled again with the
# fuzzing flags, on top of fuzz_base.
function(fuzz_library name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_library(${name} STATIC ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${FUZZ_LIB_FLAGS})
  target_link_libraries(${name} PUBLIC fuzz_base ${F_LIBS})
endfunction()

# fuzz_target(<area> <name> LIBS ...): fuzz_<area>_<name>_fuzzer from <name>_fuzzer.cpp; its
# seeds live in corpus/<name>/ and the inputs that once failed in regressions/<name>/.
function(fuzz_target area name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(target fuzz_${area}_${name}_fuzzer)
  add_executable(${target} ${name}_fuzzer.cpp)
  target_compile_options(${target} PRIVATE ${FUZZ_EXE_FLAGS})
  target_link_options(${target} PRIVATE ${FUZZ_EXE_FLAGS})
  target_link_libraries(${target} PRIVATE ${F_LIBS} fuzz_base)
endfunction()
