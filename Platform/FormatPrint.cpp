#include "FormatPrint.h"

namespace {

// Indexed by a warning (0..LAST_WARNING), or by an error's code + LAST_WARNING.
const CHAR8 *const mStatusString[] = {
    "Success",                   //  0
    "Warning Unknown Glyph",     //  1
    "Warning Delete Failure",    //  2
    "Warning Write Failure",     //  3
    "Warning Buffer Too Small",  //  4
    "Warning Stale Data",        //  5
    "Load Error",                //  error 1
    "Invalid Parameter",         //  error 2
    "Unsupported",               //  error 3
    "Bad Buffer Size",           //  error 4
    "Buffer Too Small",          //  error 5
    "Not Ready",                 //  error 6
    "Device Error",              //  error 7
    "Write Protected",           //  error 8
    "Out of Resources",          //  error 9
    "Volume Corrupt",            //  error 10
    "Volume Full",               //  error 11
    "No Media",                  //  error 12
    "Media changed",             //  error 13
    "Not Found",                 //  error 14
    "Access Denied",             //  error 15
    "No Response",               //  error 16
    "No mapping",                //  error 17
    "Time out",                  //  error 18
    "Not started",               //  error 19
    "Already started",           //  error 20
    "Aborted",                   //  error 21
    "ICMP Error",                //  error 22
    "TFTP Error",                //  error 23
    "Protocol Error",            //  error 24
    "Incompatible Version",      //  error 25
    "Security Violation",        //  error 26
    "CRC Error",                 //  error 27
    "End of Media",              //  error 28
    "Reserved (29)",             //  error 29
    "Reserved (30)",             //  error 30
    "End of File",               //  error 31
    "Invalid Language",          //  error 32
    "Compromised Data",          //  error 33
};

constexpr UINTN STATUS_STRING_COUNT = sizeof(mStatusString) / sizeof(mStatusString[0]);
constexpr UINT64 LAST_WARNING = 5;
constexpr UINT64 LAST_ERROR = STATUS_STRING_COUNT - 1 - LAST_WARNING;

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
        UINTN Index = STATUS_STRING_COUNT;
        if (Status <= LAST_WARNING) {
          Index = (UINTN)Status;
        } else if (Code != Status && Code >= 1 && Code <= LAST_ERROR) {
          Index = (UINTN)(Code + LAST_WARNING);
        }
        if (Index < STATUS_STRING_COUNT) {
          Text = mStatusString[Index];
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
