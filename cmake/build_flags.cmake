# The compiler flags of the whole build, each set here once.
add_compile_options(-Wall -Wextra)

# GCC fuses multiply-adds wherever the CPU has them (by default on aarch64), and a fused multiply-add moves
# a compensated value by one unit in the last place: every target that computes the compensation links this.
add_library(tarvel_exact_float INTERFACE)
target_compile_options(tarvel_exact_float INTERFACE -ffp-contract=off)

# On 32-bit targets time stamps must go on past 2038, and files may be larger than 2 GiB.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# Sanitizers for a test build, with libFuzzer's coverage in a fuzz build. Every target gets them except one
# with the property TARVEL_UNINSTRUMENTED: the simulator's, which runs inside programs that have no
# sanitizer runtime.
set(tarvel_instrument_compile "")
set(tarvel_instrument_link "")
if(TARVEL_SANITIZE OR TARVEL_FUZZ)
  set(tarvel_instrument_compile -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(tarvel_instrument_link -fsanitize=address,undefined)
endif()
if(TARVEL_FUZZ)
  list(APPEND tarvel_instrument_compile -fsanitize=fuzzer-no-link)
endif()
if(tarvel_instrument_compile)
  set(tarvel_instrumented "$<NOT:$<BOOL:$<TARGET_PROPERTY:TARVEL_UNINSTRUMENTED>>>")
  add_compile_options("$<${tarvel_instrumented}:${tarvel_instrument_compile}>")
  add_link_options("$<${tarvel_instrumented}:${tarvel_instrument_link}>")
endif()

# The name of a static library to link into an uninstrumented target: the library itself in a plain build,
# otherwise a copy built from its sources without the instrumentation (made once, with copies of the
# static libraries it links in turn).
function(tarvel_uninstrumented out lib)
  get_target_property(type ${lib} TYPE)
  if(NOT tarvel_instrument_compile OR NOT type STREQUAL "STATIC_LIBRARY")
    set(${out} ${lib} PARENT_SCOPE)
    return()
  endif()
  set(copy ${lib}_uninstrumented)
  if(NOT TARGET ${copy})
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    add_library(${copy} STATIC)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      target_sources(${copy} PRIVATE ${source})
    endforeach()
    set_target_properties(${copy} PROPERTIES TARVEL_UNINSTRUMENTED ON)
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
      get_target_property(value ${lib} ${property})
      if(value)
        set_property(TARGET ${copy} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    # What the library links for itself, and what it passes on to those that link it.
    foreach(scope PRIVATE INTERFACE)
      if(scope STREQUAL "PRIVATE")
        get_target_property(links ${lib} LINK_LIBRARIES)
      else()
        get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
      endif()
      foreach(link IN LISTS links)
        if(TARGET ${link})
          tarvel_uninstrumented(link ${link})
          target_link_libraries(${copy} ${scope} ${link})
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out} ${copy} PARENT_SCOPE)
endfunction()
