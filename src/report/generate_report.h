#pragma once

#include "mervo/report.h"
