#include "FormatPrint.h"

namespace {

// The names %r writes, one after another, each ended by its NUL: a warning's
// at its code (0..LAST_WARNING), an error's at its code + LAST_WARNING. One
// array of characters, not a table of pointers: no pointer to store, and none
// for the loader to relocate.
constexpr CHAR8 mStatusNames[] =
    "Success\0"                   //  0
    "Warning Unknown Glyph\0"     //  1
    "Warning Delete Failure\0"    //  2
    "Warning Write Failure\0"     //  3
    "Warning Buffer Too Small\0"  //  4
    "Warning Stale Data\0"        //  5
    "Load Error\0"                //  error 1
    "Invalid Parameter\0"         //  error 2
    "Unsupported\0"               //  error 3
    "Bad Buffer Size\0"           //  error 4
    "Buffer Too Small\0"          //  error 5
    "Not Ready\0"                 //  error 6
    "Device Error\0"              //  error 7
    "Write Protected\0"           //  error 8
    "Out of Resources\0"          //  error 9
    "Volume Corrupt\0"            //  error 10
    "Volume Full\0"               //  error 11
    "No Media\0"                  //  error 12
    "Media changed\0"             //  error 13
    "Not Found\0"                 //  error 14
    "Access Denied\0"             //  error 15
    "No Response\0"               //  error 16
    "No mapping\0"                //  error 17
    "Time out\0"                  //  error 18
    "Not started\0"               //  error 19
    "Already started\0"           //  error 20
    "Aborted\0"                   //  error 21
    "ICMP Error\0"                //  error 22
    "TFTP Error\0"                //  error 23
    "Protocol Error\0"            //  error 24
    "Incompatible Version\0"      //  error 25
    "Security Violation\0"        //  error 26
    "CRC Error\0"                 //  error 27
    "End of Media\0"              //  error 28
    "Reserved (29)\0"             //  error 29
    "Reserved (30)\0"             //  error 30
    "End of File\0"               //  error 31
    "Invalid Language\0"          //  error 32
    "Compromised Data";           //  error 33

constexpr UINTN CountStatusNames() {
  UINTN Count = 0;
  for (CHAR8 Character : mStatusNames) {
    Count += (Character == '\0') ? 1 : 0;
  }
  return Count;
}

constexpr UINTN STATUS_NAME_COUNT = CountStatusNames();
constexpr UINT64 LAST_WARNING = 5;
constexpr UINT64 LAST_ERROR = STATUS_NAME_COUNT - 1 - LAST_WARNING;
static_assert(LAST_ERROR == 33, "a status name missing or one too many");

struct PRINT_BUFFER {
  CHAR8 *Buffer;
  UINTN Count;
  UINTN Limit;  // BufferSize - 1: the last byte is kept for the NUL.
};

// The only place that stores into the caller's buffer. Returns FALSE once the
// buffer is full, so that callers can stop long runs early.
BOOLEAN OutputChar(PRINT_BUFFER *Output, CHAR8 Character) {
  if (Output->Count >= Output->Limit) {
    return FALSE;
  }
  Output->Buffer[Output->Count++] = Character;
  return TRUE;
}

// Writes Text up to its NUL, or what fits of it.
VOID OutputString(PRINT_BUFFER *Output, const CHAR8 *Text) {
  while (*Text != '\0' && OutputChar(Output, *Text)) {
    Text++;
  }
}

// Writes the digits of Value in Base, hex in upper case, at least
// MinimumDigits of them, backwards from just before End. Returns the first.
CHAR8 *ConvertNumber(CHAR8 *End, UINT32 Value, UINT32 Base, UINTN MinimumDigits) {
  CHAR8 *First = End;
  do {
    UINT32 Digit = Value % Base;
    Value /= Base;
    *--First = (CHAR8)((Digit < 10) ? '0' + Digit : 'A' + Digit - 10);
  } while (Value != 0 || (UINTN)(End - First) < MinimumDigits);
  return First;
}

UINTN StringLength(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

// The Index-th name of mStatusNames (Index < STATUS_NAME_COUNT).
const CHAR8 *StatusName(UINTN Index) {
  const CHAR8 *Name = mStatusNames;
  for (; Index > 0; Index--) {
    Name += StringLength(Name) + 1;
  }
  return Name;
}

}  // namespace

UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker) {
  if (StartOfBuffer == NULL || BufferSize == 0) {
    return 0;
  }
  PRINT_BUFFER Output = {StartOfBuffer, 0, BufferSize - 1};
  const CHAR8 *Format = (FormatString != NULL) ? FormatString : "";

  while (*Format != '\0') {
    CHAR8 Character = *Format++;
    if (Character == '\r' || Character == '\n') {
      // CR, LF, CR LF and LF CR each make one CR LF; a lone CR stays CR.
      CHAR8 Partner = (Character == '\r') ? '\n' : '\r';
      OutputChar(&Output, '\r');
      if (Character == '\n' || *Format == '\n') {
        OutputChar(&Output, '\n');
      }
      if (*Format == Partner) {
        Format++;
      }
      continue;
    }
    if (Character != '%') {
      OutputChar(&Output, Character);
      continue;
    }

    // A number's digits and its NUL: "-2147483648" is the longest.
    CHAR8 Digits[12];
    CHAR8 *const DigitsEnd = Digits + sizeof(Digits) - 1;
    *DigitsEnd = '\0';
    const CHAR8 *Text;
    switch (*Format) {
      case 'a':
        Text = VA_ARG(Marker, const CHAR8 *);
        if (Text == NULL) {
          Text = "<null string>";
        }
        break;
      case 'd': {
        INT32 Value = (INT32)VA_ARG(Marker, UINT64);
        UINT32 Magnitude = (Value < 0) ? 0u - (UINT32)Value : (UINT32)Value;
        CHAR8 *First = ConvertNumber(DigitsEnd, Magnitude, 10, 1);
        if (Value < 0) {
          *--First = '-';
        }
        Text = First;
        break;
      }
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, UINT64);
        UINT64 Code = Status & ~MAX_BIT;
        if (Status <= LAST_WARNING) {
          Text = StatusName((UINTN)Status);
        } else if (Code != Status && Code >= 1 && Code <= LAST_ERROR) {
          Text = StatusName((UINTN)(Code + LAST_WARNING));
        } else {
          Text = ConvertNumber(DigitsEnd, (UINT32)Status, 16, 8);
        }
        break;
      }
      case '%':
        Text = "%";
        break;
      default:
        // Unknown or unfinished: the '%' is written as it stands, and the
        // character after it is then taken as an ordinary format character.
        OutputChar(&Output, '%');
        continue;
    }
    Format++;
    OutputString(&Output, Text);
  }

  Output.Buffer[Output.Count] = '\0';
  return Output.Count;
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}
