# Runs a libFuzzer target for a bounded number of inputs over a seed corpus.
#   cmake -DFUZZER=<binary> -DCORPUS=<seed folder> -DWORK=<scratch folder> -DRUNS=<n>
#         -P run_fuzzer.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
    COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=8192 -print_final_stats=1 ${WORK} ${CORPUS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed: ${result}")
endif()
