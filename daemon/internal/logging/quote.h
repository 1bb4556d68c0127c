#pragma once
// The one double-quoted form of a text in the service's output: console log
// values and the command line's messages.
#include <string>

namespace korvald::logging {

/// Which valid UTF-8 characters beyond ASCII a quoted text shows as they are.
enum class Shown { AllCharacters, PrintableOnly };

/// `text` between double quotes with backslash escapes (\a \b \f \n \r \t \v
/// \\ \"); other ASCII controls and bytes that are not valid UTF-8 become
/// \xNN. With PrintableOnly, the characters Go's unicode.IsPrint rejects
/// become \uXXXX or \UXXXXXXXX: Go's strconv.Quote.
std::string quote(const std::string& text, Shown shown);

}  // namespace korvald::logging
