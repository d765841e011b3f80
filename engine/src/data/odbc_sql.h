// The ODBC API headers next to the platform's Windows-style types (shared
// with the programs that list data sources themselves).
#pragma once
#include "platform/sys/odbc_api.h"
