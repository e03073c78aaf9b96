# What `cmake --graphviz` draws (docs/libraries.svg, `make graph`): the project's own
# libraries and programs; no tests, benchmarks, fuzz targets or system libraries, nor the
# warnings library (rb_warnings) that every target links.
set(GRAPHVIZ_GRAPH_NAME "rateboard")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS
    "_test$" "_tests$" "^gtest" "^gmock" "^GTest::" "^rb_test_support$" "^rb_boardlink_testing$"
    "^console_demo$" "^pty_capture$" "^fuzz_" "^microbench$" "^linebench$" "^rb_warnings$")
