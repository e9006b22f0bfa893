// The date-time type of fields and parameters.
#pragma once

// Days since 1899-12-30, local wall-clock time (Firebird TIMESTAMP has no zone).
using TDateTime = double;
