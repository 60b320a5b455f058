#pragma once

// Every record, row and model of the log lines.
#include "model/activity_models.h"
#include "model/batch_models.h"
#include "model/batch_rows.h"
#include "model/device_info.h"
#include "model/event_models.h"
