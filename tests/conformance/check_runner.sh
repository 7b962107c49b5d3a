#!/bin/sh
# The conformance runner on the cases of make_runner_suite.py: every verdict
# line, the totals, the ratchet lines and the exit status.
# Usage: check_runner.sh RUNNER SUITE_DIR
runner=$1
dir=$2
failed=0

# expect OUTPUT REGEX: some whole line of OUTPUT matches the basic regex.
expect() {
    if ! printf '%s\n' "$1" | grep -qx -- "$2"; then
        echo "no line matches: $2"
        failed=1
    fi
}
status_is() {
    if [ "$1" != "$2" ]; then
        echo "exit status $1, expected $2"
        failed=1
    fi
}

out=$("$runner" --suite "$dir/cases" --expected-pass "$dir/runner_suite_pass.txt" \
      --tolerances "$dir/runner_suite_tolerances.txt" --jobs 3)
status=$?
printf '%s\n' "$out"
status_is $status 0
expect "$out" "ERROR test_bad_model  tovraOpenWeightFileA -[0-9]* (.*"
expect "$out" "ERROR test_no_data  no model.onnx or no test_data_set_\*"
expect "$out" "PASS test_pass"
expect "$out" "FAIL test_second_set  test_data_set_1: output 0 'y': 24 of 24 values differ, first at element 0: .*"
expect "$out" "PASS test_tolerance"
expect "$out" "FAIL test_wrong_shape  output 0 'y': shape (2,3,4), expected (2,12)"
expect "$out" "FAIL test_wrong_value  output 0 'y': 1 of 24 values differ, first at element 5: got 3\.0*, expected 3\.250*"
expect "$out" "7 cases: 2 pass, 3 fail, 2 error"
expect "$out" "ratchet: 2 of 2 listed cases pass; 0 unlisted cases pass"

# A listed case that fails makes the run fail; a passing unlisted one is named.
out=$("$runner" --suite "$dir/cases" --expected-pass "$dir/runner_suite_broken_list.txt" \
      --tolerances "$dir/runner_suite_tolerances.txt" --jobs 2)
status=$?
printf '%s\n' "$out"
status_is $status 1
expect "$out" "ratchet: listed case test_wrong_value no longer passes"
expect "$out" "ratchet: test_tolerance passes but is not on the list.*"
expect "$out" "ratchet: 1 of 2 listed cases pass; 1 unlisted cases pass"

# Without the case tolerance test_tolerance fails; without a list any failure fails the run.
out=$("$runner" --suite "$dir/cases" test_tolerance test_pass)
status=$?
printf '%s\n' "$out"
status_is $status 1
expect "$out" "FAIL test_tolerance  output 0 'y': .* values differ.*"
expect "$out" "2 cases: 1 pass, 1 fail, 0 error"

exit $failed
