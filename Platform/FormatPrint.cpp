#include "FormatPrint.h"

namespace {

// The names %r writes, one after another, each ended by its NUL: a warning's
// at its code (0..LAST_WARNING), an error's at its code + LAST_WARNING. One
// array of characters, not a table of pointers: no pointer to store, and none
// for the loader to relocate.
constexpr CHAR8 mStatusNames[] =
    "Success\0"                    //  0
    "Warning Unknown Glyph\0"      //  1
    "Warning Delete Failure\0"     //  2
    "Warning Write Failure\0"      //  3
    "Warning Buffer Too Small\0"   //  4
    "Warning Stale Data\0"         //  5
    "Load Error\0"                 //  error 1
    "Invalid Parameter\0"          //  error 2
    "Unsupported\0"                //  error 3
    "Bad Buffer Size\0"            //  error 4
    "Buffer Too Small\0"           //  error 5
    "Not Ready\0"                  //  error 6
    "Device Error\0"               //  error 7
    "Write Protected\0"            //  error 8
    "Out of Resources\0"           //  error 9
    "Volume Corrupt\0"             //  error 10
    "Volume Full\0"                //  error 11
    "No Media\0"                   //  error 12
    "Media changed\0"              //  error 13
    "Not Found\0"                  //  error 14
    "Access Denied\0"              //  error 15
    "No Response\0"                //  error 16
    "No mapping\0"                 //  error 17
    "Time out\0"                   //  error 18
    "Not started\0"                //  error 19
    "Already started\0"            //  error 20
    "Aborted\0"                    //  error 21
    "ICMP Error\0"                 //  error 22
    "TFTP Error\0"                 //  error 23
    "Protocol Error\0"             //  error 24
    "Incompatible Version\0"       //  error 25
    "Security Violation\0"         //  error 26
    "CRC Error\0"                  //  error 27
    "End of Media\0"               //  error 28
    "Reserved (29)\0"              //  error 29
    "Reserved (30)\0"              //  error 30
    "End of File\0"                //  error 31
    "Invalid Language\0"           //  error 32
    "Compromised Data";            //  error 33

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

constexpr UINT32 LEFT_JUSTIFY = 0x1;
constexpr UINT32 ZERO_PAD = 0x2;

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

// Writes Length characters of Text padded to Width. With zero padding the
// sign of a negative number goes before the zeros.
VOID OutputField(PRINT_BUFFER *Output, const CHAR8 *Text, UINTN Length, UINTN Width, UINT32 Flags) {
  UINTN Padding = (Width > Length) ? Width - Length : 0;
  if ((Flags & LEFT_JUSTIFY) == 0) {
    CHAR8 Fill = ' ';
    if ((Flags & ZERO_PAD) != 0) {
      Fill = '0';
      if (Length > 0 && Text[0] == '-') {
        OutputChar(Output, '-');
        Text++;
        Length--;
      }
    }
    while (Padding > 0 && OutputChar(Output, Fill)) {
      Padding--;
    }
  }
  for (UINTN Index = 0; Index < Length && OutputChar(Output, Text[Index]); Index++) {
  }
  if ((Flags & LEFT_JUSTIFY) != 0) {
    while (Padding > 0 && OutputChar(Output, ' ')) {
      Padding--;
    }
  }
}

// Writes the digits of Value backwards, ending just before End, at least
// MinimumDigits of them. Returns how many were written.
UINTN ConvertNumber(CHAR8 *End, UINT64 Value, UINT32 Base, BOOLEAN UpperCase, UINTN MinimumDigits) {
  UINTN Count = 0;
  do {
    UINT32 Digit = (UINT32)(Value % Base);
    Value /= Base;
    Count++;
    End[-(INTN)Count] = (CHAR8)((Digit < 10) ? '0' + Digit : (UpperCase ? 'A' : 'a') + Digit - 10);
  } while (Value != 0 || Count < MinimumDigits);
  return Count;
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

    const CHAR8 *Directive = Format - 1;
    UINT32 Flags = 0;
    for (;; Format++) {
      if (*Format == '-') {
        Flags |= LEFT_JUSTIFY;
      } else if (*Format == '0') {
        Flags |= ZERO_PAD;
      } else {
        break;
      }
    }
    UINTN Width = 0;
    if (*Format == '*') {
      // Taken as an int, like the caller most likely passed it; a negative
      // width means left justified.
      INT32 Argument = (INT32)VA_ARG(Marker, UINT64);
      if (Argument < 0) {
        Flags |= LEFT_JUSTIFY;
      }
      Width = (Argument < 0) ? 0u - (UINT32)Argument : (UINT32)Argument;
      Format++;
    } else {
      while (*Format >= '0' && *Format <= '9') {
        Width = Width * 10 + (UINTN)(*Format++ - '0');
      }
    }
    BOOLEAN Long = FALSE;
    while (*Format == 'l') {
      Long = TRUE;
      Format++;
    }

    // Either Text is set, or the field is the number Value in Base.
    CHAR8 Digits[24];
    CHAR8 *const DigitsEnd = Digits + sizeof(Digits);
    const CHAR8 *Text = NULL;
    UINTN Length = 0;
    UINT64 Value = 0;
    UINT32 Base = 16;
    BOOLEAN UpperCase = TRUE;
    BOOLEAN Negative = FALSE;
    UINTN MinimumDigits = 1;

    switch (*Format) {
      case 'a':
        Text = VA_ARG(Marker, const CHAR8 *);
        if (Text == NULL) {
          Text = "<null string>";
        }
        Length = StringLength(Text);
        break;
      case 'c':
        Digits[0] = (CHAR8)VA_ARG(Marker, UINT64);
        Text = Digits;
        Length = 1;
        break;
      case '%':
        Text = "%";
        Length = 1;
        break;
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, UINT64);
        UINT64 Code = Status & ~MAX_BIT;
        UINTN Index = STATUS_NAME_COUNT;
        if (Status <= LAST_WARNING) {
          Index = (UINTN)Status;
        } else if (Code != Status && Code >= 1 && Code <= LAST_ERROR) {
          Index = (UINTN)(Code + LAST_WARNING);
        }
        if (Index < STATUS_NAME_COUNT) {
          Text = StatusName(Index);
          Length = StringLength(Text);
        } else {
          Value = (UINT32)Status;
          MinimumDigits = 8;
        }
        break;
      }
      case 'p':
        Value = VA_ARG(Marker, UINT64);
        MinimumDigits = 16;
        break;
      case 'd': {
        UINT64 Argument = VA_ARG(Marker, UINT64);
        INT64 Signed = Long ? (INT64)Argument : (INT64)(INT32)Argument;
        Negative = Signed < 0;
        Value = Negative ? 0 - (UINT64)Signed : (UINT64)Signed;
        Base = 10;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
        Value = VA_ARG(Marker, UINT64);
        if (!Long) {
          Value = (UINT32)Value;
        }
        Base = (*Format == 'u') ? 10 : 16;
        UpperCase = *Format == 'X';
        break;
      default:
        // Unknown or unfinished: the directive is written as it stands, and
        // its last character is then taken as an ordinary format character.
        while (Directive < Format) {
          OutputChar(&Output, *Directive++);
        }
        continue;
    }
    Format++;

    if (Text == NULL) {
      Length = ConvertNumber(DigitsEnd, Value, Base, UpperCase, MinimumDigits);
      if (Negative) {
        Length++;
        DigitsEnd[-(INTN)Length] = '-';
      }
      Text = DigitsEnd - Length;
    } else {
      Flags &= ~ZERO_PAD;
    }
    OutputField(&Output, Text, Length, Width, Flags);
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
