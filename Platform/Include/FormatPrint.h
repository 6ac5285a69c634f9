// Formatted printing into a caller's buffer of BufferSize bytes. The result
// is always NUL-terminated and holds at most BufferSize - 1 characters; what
// does not fit is dropped, even in the middle of a conversion or of a CR LF.
// The return value is the number of characters written, without the NUL. A
// NULL buffer or a BufferSize of 0 writes nothing and returns 0; a NULL
// format gives an empty string.
//
// Every argument takes one 64-bit slot, whatever its type.
//   %a  ASCII string, copied as it is; NULL is written as "<null string>".
//   %d  signed decimal of the low 32 bits of the slot; %ld: all 64 bits.
//   %u  unsigned decimal, %x / %X lower / upper case hex: low 32 bits, or all
//       64 with 'l'.
//   %c  one character, the low 8 bits of the slot.
//   %p  the 64-bit slot as 16 upper case hex digits, no "0x".
//   %r  EFI_STATUS by name; a status without a name is written as eight
//       upper case hex digits of its low 32 bits.
//   %%  a percent sign.
// Before the conversion: flags '-' (left justify) and '0' (zero padding,
// numbers only, after a sign), then a minimum width as digits or '*'. A '*'
// takes the low 32 bits of a slot as an int; a negative one left justifies.
// An unknown or unfinished conversion is written as it stands in the format.
//
// Line ends in the format (not in %a strings): "\n" is written as CR LF,
// "\n\r" and "\r\n" as one CR LF, and a lone "\r" as CR.
#pragma once

#include "Base.h"

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);
