// Formatted printing into a caller's buffer of BufferSize bytes. The result
// is always NUL-terminated and holds at most BufferSize - 1 characters; what
// does not fit is dropped, even in the middle of a conversion or of a CR LF.
// The return value is the number of characters written, without the NUL. A
// NULL buffer or a BufferSize of 0 writes nothing and returns 0; a NULL
// format gives an empty string.
//
// The conversions are the ones the driver's messages and reports use; every
// argument takes one 64-bit slot, whatever its type.
//   %a  ASCII string, copied as it is; NULL is written as "<null string>".
//   %d  signed decimal of the low 32 bits of the slot.
//   %r  EFI_STATUS by name; a status without a name is written as eight
//       upper case hex digits of its low 32 bits.
//   %%  a percent sign.
// There are no flags, widths or length modifiers. Any other character after
// a '%', or none, is an unknown conversion: the '%' is written as it stands
// and takes no slot, and the character after it is read as an ordinary one.
//
// Line ends in the format (not in %a strings): "\n" is written as CR LF,
// "\n\r" and "\r\n" as one CR LF, and a lone "\r" as CR.
#pragma once

#include "Base.h"

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);
