// Routines the compiler calls for structure zeroing and copies. Built with
// -fno-builtin so the loops are not turned back into calls to themselves.
#include <stddef.h>

extern "C" {

void *memset(void *Buffer, int Value, size_t Length) {
  unsigned char *Byte = (unsigned char *)Buffer;
  while (Length-- != 0) {
    *Byte++ = (unsigned char)Value;
  }
  return Buffer;
}

void *memcpy(void *Destination, const void *Source, size_t Length) {
  unsigned char *To = (unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  while (Length-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  unsigned char *To = (unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  if (To < From) {
    while (Length-- != 0) *To++ = *From++;
  } else {
    while (Length-- != 0) To[Length] = From[Length];
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const unsigned char *A = (const unsigned char *)Left;
  const unsigned char *B = (const unsigned char *)Right;
  for (; Length != 0; --Length, ++A, ++B) {
    if (*A != *B) {
      return *A < *B ? -1 : 1;
    }
  }
  return 0;
}

}  // extern "C"
