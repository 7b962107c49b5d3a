# Kernel files carry their instruction set in their name (relu_avx2.cpp,
# softmax_avx512.cpp, ...). Each is compiled with that set's flags only; the
# dispatcher picks the variant at run time from CPUInfo.
set(TOVRA_FLAGS_avx512 -mavx512f -mavx512dq -mavx512bw -mavx512vl -mavx2 -mfma -mf16c)
set(TOVRA_FLAGS_avx2 -mavx2 -mfma -mf16c)
set(TOVRA_FLAGS_sse2 -msse2)
set(TOVRA_FLAGS_f16c -mf16c)
set(TOVRA_FLAGS_aesni -maes -msse4.1)
set(TOVRA_FLAGS_nosimd "")
# GCC for Win64 aligns the stack to 16 bytes only: spilled 32- and 64-byte
# vectors must be moved with unaligned instructions.
if(WIN32)
  foreach(_isa avx512 avx2 f16c)
    list(APPEND TOVRA_FLAGS_${_isa} -Wa,-muse-unaligned-vector-move)
  endforeach()
endif()

# tovra_apply_isa_flags(<target-directory> <source>...)
function(tovra_apply_isa_flags dir)
  foreach(src IN LISTS ARGN)
    get_filename_component(stem ${src} NAME_WE)
    foreach(isa avx512 avx2 sse2 f16c aesni)
      if(stem MATCHES "_${isa}$")
        set_source_files_properties(${src} DIRECTORY ${dir}
          PROPERTIES COMPILE_OPTIONS "${TOVRA_FLAGS_${isa}}")
      endif()
    endforeach()
  endforeach()
endfunction()

# tovra_glob(<out-var> <dir>... ) : C++ sources under the folders, recursive.
function(tovra_glob out)
  set(result)
  foreach(d IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
