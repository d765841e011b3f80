// The COM substitute layer: types, GUIDs, strings, variants, objects,
// error objects, connection points and creation by CLSID or ProgID.
#pragma once
#include "platform/com/bstr.h"
#include "platform/com/connection.h"
#include "platform/com/create.h"
#include "platform/com/dispatch.h"
#include "platform/com/errtext.h"
#include "platform/com/guid.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
