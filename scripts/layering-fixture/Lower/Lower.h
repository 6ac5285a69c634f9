// Fixture of check-layering.py: reaches up into Upper.
#pragma once

#include "Upper/Upper.h"
