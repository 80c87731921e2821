# Python extension modules built once per interpreter (see docs/ARCHITECTURE.md). Code that
# includes Python.h is compiled against each interpreter's own headers and links no libpython:
# the interpreter that imports the module provides the symbols.

# vorn_python_interpreters(<out>): Debian's /usr/bin/python3 first, then the pyenv builds of
# other minor versions from 3.10 to 3.14 whose headers are installed. -DVORN_PYTHONS=a;b
# replaces the list.
function(vorn_python_interpreters out)
  if(VORN_PYTHONS)
    set(${out} ${VORN_PYTHONS} PARENT_SCOPE)
    return()
  endif()
  set(found "")
  set(minors "")
  set(candidates /usr/bin/python3)
  set(pyenv_root $ENV{PYENV_ROOT})
  if(NOT pyenv_root)
    set(pyenv_root $ENV{HOME}/.pyenv)
  endif()
  file(GLOB pyenv_pythons ${pyenv_root}/versions/3.*/bin/python3)
  list(SORT pyenv_pythons COMPARE NATURAL)
  list(APPEND candidates ${pyenv_pythons})
  foreach(py IN LISTS candidates)
    if(NOT EXISTS ${py})
      continue()
    endif()
    execute_process(COMMAND ${py} -c
      "import os, sys, sysconfig; h = os.path.join(sysconfig.get_paths()['include'], 'Python.h'); print('%d%d' % sys.version_info[:2] if os.path.exists(h) else 0)"
                    OUTPUT_VARIABLE minor OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND minor GREATER_EQUAL 310 AND minor LESS_EQUAL 314 AND NOT minor IN_LIST minors)
      list(APPEND minors ${minor})
      list(APPEND found ${py})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vorn_python_info(<exe> <include_var> <suffix_var> <tag_var>): the interpreter's header folder,
# extension suffix and tag (e.g. "cp311").
function(vorn_python_info exe include_var suffix_var tag_var)
  execute_process(
      COMMAND ${exe} -c
        "import sys, sysconfig; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX')); print('cp%d%d' % sys.version_info[:2])"
      OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot query ${exe}")
  endif()
  string(REPLACE "\n" ";" info "${info}")
  list(GET info 0 include_dir)
  list(GET info 1 suffix)
  list(GET info 2 tag)
  if(NOT EXISTS ${include_dir}/Python.h)
    message(FATAL_ERROR "${exe} has no Python.h in ${include_dir} (python3-dev)")
  endif()
  set(${include_var} ${include_dir} PARENT_SCOPE)
  set(${suffix_var} ${suffix} PARENT_SCOPE)
  set(${tag_var} ${tag} PARENT_SCOPE)
endfunction()

# vorn_python_objects(<target> PYTHON <exe> SOURCES ... [DEPS ...]): sources that include
# Python.h compiled once for <exe>, as an object library that several of that interpreter's
# modules link (OBJECTS of vorn_python_module): the module, its test module and the test rigs
# share one compilation instead of one each.
function(vorn_python_objects target)
  cmake_parse_arguments(A "" "PYTHON" "SOURCES;DEPS" ${ARGN})
  vorn_python_info(${A_PYTHON} include_dir suffix tag)
  add_library(${target} OBJECT ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${include_dir})
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS} -fvisibility-inlines-hidden)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  vorn_unity(${target} "${VORN_UNITY_LIBS}")
endfunction()

# vorn_python_module(<target> PYTHON <exe> OUTPUT_NAME <module> SOURCES ... [OBJECTS ...] [DEPS ...]):
# a MODULE library named <module><EXT_SUFFIX> in its own folder (<target>_DIR is set in the
# caller's scope), compiled against <exe>'s headers. Also sets <target>_TAG (e.g. "cp311").
# The shared object exports PyInit_<module> alone (version script) and keeps the symbols of the
# static libraries it links local (--exclude-libs), so two builds loaded into one process never
# bind to each other's code. The C++ runtime is linked in the same way.
function(vorn_python_module target)
  cmake_parse_arguments(A "" "PYTHON;OUTPUT_NAME" "SOURCES;OBJECTS;DEPS" ${ARGN})
  vorn_python_info(${A_PYTHON} include_dir suffix tag)
  set(objects "")
  foreach(o IN LISTS A_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${o}>)
  endforeach()
  add_library(${target} MODULE ${A_SOURCES} ${objects})
  target_include_directories(${target} PRIVATE ${include_dir})
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS} -fvisibility-inlines-hidden)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  set(version_script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  # Written only when its text changes: a newer script relinks the module, and a relink under
  # a running test tier (scripts/wheel.sh reconfigures) rewrites the file others are copying.
  file(CONFIGURE OUTPUT ${version_script} CONTENT "{ global: PyInit_${A_OUTPUT_NAME}; local: *; };\n" @ONLY)
  # Its own C++ runtime, linked in and kept local: the engine's I/O never runs through the
  # shared libstdc++, whose calls the file hooks patch like any other library's.
  target_link_options(${target} PRIVATE -Wl,--version-script=${version_script} -Wl,--exclude-libs,ALL
                      -static-libstdc++ -static-libgcc)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${tag})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ${suffix} OUTPUT_NAME ${A_OUTPUT_NAME}
                        LIBRARY_OUTPUT_DIRECTORY ${dir} CXX_VISIBILITY_PRESET hidden)
  set(${target}_DIR ${dir} PARENT_SCOPE)
  set(${target}_TAG ${tag} PARENT_SCOPE)
endfunction()
