# The house's analysers over every first-party C and C++ source, as tests
# labelled "lint": clang-format, cppcheck and clang-tidy (one test per file,
# so that ctest runs them side by side). Any finding fails its test. The
# checks themselves are in .clang-format, .cppcheck-suppressions and
# .clang-tidy at the top of the tree.
set(missing_packages "")
find_program(CLANG_TIDY_PATH NAMES clang-tidy clang-tidy-14)
find_program(CLANG_FORMAT_PATH NAMES clang-format clang-format-14)
find_program(CPPCHECK_PATH cppcheck)
foreach(tool IN ITEMS CLANG_TIDY CLANG_FORMAT CPPCHECK)
  if(NOT ${tool}_PATH)
    string(TOLOWER ${tool} package)
    string(REPLACE "_" "-" package ${package})
    list(APPEND missing_packages ${package})
  endif()
endforeach()
if(missing_packages)
  string(JOIN " " missing_packages ${missing_packages})
  message(FATAL_ERROR "The analysers need more packages: install ${missing_packages}.")
endif()
if(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
  message(FATAL_ERROR "clang-tidy reads the compile commands: configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON.")
endif()

set(first_party_dirs adder summing record_print schedinfo emulator examples bench trace tests tools)
set(patterns "")
foreach(dir IN LISTS first_party_dirs)
  list(APPEND patterns ${PROJECT_SOURCE_DIR}/${dir}/*.c ${PROJECT_SOURCE_DIR}/${dir}/*.cpp
       ${PROJECT_SOURCE_DIR}/${dir}/*.h)
endforeach()
file(GLOB_RECURSE first_party CONFIGURE_DEPENDS ${patterns})
list(SORT first_party)

add_test(NAME lint.clang-format COMMAND ${CLANG_FORMAT_PATH} --dry-run --Werror ${first_party})

set(sources ${first_party})
list(FILTER sources EXCLUDE REGEX "\\.h$")
add_test(NAME lint.cppcheck
  COMMAND ${CPPCHECK_PATH} --quiet --error-exitcode=1 --enable=warning,performance,portability,style
          --library=googletest --library=posix --std=c++20 --inline-suppr
          --suppressions-list=${PROJECT_SOURCE_DIR}/.cppcheck-suppressions --template=gcc
          -I${PROJECT_SOURCE_DIR}/schedinfo -I${PROJECT_SOURCE_DIR}/tests/support ${sources})

# clang-tidy checks a file once for every compile command the database holds
# for it; some sources are built twice (the emulator's parsers go into the
# fuzz targets too). A fixture keeps the first command of each.
add_test(NAME lint.compile_commands
         COMMAND ${CMAKE_COMMAND} -D FROM=${PROJECT_BINARY_DIR}/compile_commands.json
                 -D TO=${PROJECT_BINARY_DIR}/lint/compile_commands.json
                 -P ${CMAKE_CURRENT_LIST_DIR}/one_command_per_file.cmake)
set_tests_properties(lint.compile_commands PROPERTIES FIXTURES_SETUP lint_commands)

# The GoogleTest drivers are left to the compilers' warnings and cppcheck:
# clang-tidy costs seconds a file there and finds little.
set(tidied ${sources})
list(FILTER tidied EXCLUDE REGEX "/tests/(.*/)?[^/]*_test\\.cpp$")
foreach(file IN LISTS tidied)
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${file})
  if(name MATCHES "^tests/install/")
    # Outside callers, which no compile command of this tree covers: the
    # flags they are built with.
    if(name MATCHES "\\.c$")
      set(flags -std=c11)
    else()
      set(flags -std=c++20)
    endif()
    add_test(NAME lint.clang-tidy.${name}
             COMMAND ${CLANG_TIDY_PATH} --quiet ${file} -- ${flags} -I${PROJECT_SOURCE_DIR}/schedinfo)
  else()
    add_test(NAME lint.clang-tidy.${name} COMMAND ${CLANG_TIDY_PATH} --quiet -p ${PROJECT_BINARY_DIR}/lint ${file})
    set_tests_properties(lint.clang-tidy.${name} PROPERTIES FIXTURES_REQUIRED lint_commands)
  endif()
endforeach()

get_property(lint_tests DIRECTORY PROPERTY TESTS)
list(FILTER lint_tests INCLUDE REGEX "^lint\\.")
set_tests_properties(${lint_tests} PROPERTIES LABELS lint)
