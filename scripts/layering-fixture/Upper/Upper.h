// Fixture of check-layering.py: uses Lower.
#pragma once

#include "Lower/Lower.h"
