/*
 * Lets the search deliver finds straight to a report's found function.
 */
#include "report/report.h"

find_sink sink_of(const report& out) { return find_sink{out.state, out.found}; }
