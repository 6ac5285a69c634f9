// The driver's image, embedded in the application at build time.
#pragma once

extern "C" const unsigned char QtDriverImage[];
extern "C" const unsigned char QtDriverImageEnd[];
