# Fails when a shared library exports a symbol of the FFT engine.
# Usage: cmake -DNM=<nm> -DLIBRARY=<path> -P check_hidden_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*lunsek[^\n]*" exported "${symbols}")
if(exported)
  message(FATAL_ERROR "${LIBRARY} exports engine symbols:\n${exported}")
endif()
