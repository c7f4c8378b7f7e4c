// The parameter table and the value-to-text rules the host displays.

#include "ParamTable.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <string>
#include <vector>

namespace velour
{

// The row order is the parameter numbering: paramIndex returns a row's place here, and
// defaultSettings fills slot i from row i, so a row moved or inserted shifts the settings behind
// it. The order must therefore stay in step with the velour::param constants that index settings
// arrays. A list with more than kNumParams rows does not compile, but a shorter one does and
// leaves default entries at the end.
const std::array<ParamDef, kNumParams>& paramTable()
{
    // Built on the first call and kept for the life of the program, so references to the table and
    // its rows stay valid.
    static const std::array<ParamDef, kNumParams> table { {
        { "src",     "Source",    "SOURCE", 0.0f,   7.0f,     0.0f,    0.0f,    "VOICES|GLASS|STRINGS|WIND|PULSE|METAL|DRONE|PLUCKS", "", "The sound the grains are cut from." },
        { "pos",     "Position",  "SOURCE", 0.0f,   1.0f,     0.3f,    0.0f,    nullptr, "%",  "Where in the source the grains are taken, as a share of its length (a built-in sound is 4 seconds long)." },
        { "scan",    "Scan",      "SOURCE", -1.0f,  1.0f,     0.0f,    0.0f,    nullptr, "%",  "Moves the position while a note plays: forward (+) or backward (-)." },
        { "spray",   "Spray",     "SOURCE", 0.0f,   1.0f,     0.1f,    0.0f,    nullptr, "%",  "Random spread of the grain positions." },
        { "size",    "Size",      "GRAINS", 0.005f, 0.6f,     0.08f,   0.08f,   nullptr, "s",  "Length of each grain." },
        { "density", "Density",   "GRAINS", 1.0f,   120.0f,   20.0f,   20.0f,   nullptr, "Hz", "Grains per second per note." },
        { "window",  "Window",    "GRAINS", 0.0f,   2.0f,     0.0f,    0.0f,    "SMOOTH|SHARP|PERC", "", "Grain envelope: smooth clouds, sharper edges, or plucked." },
        { "reverse", "Reverse",   "GRAINS", 0.0f,   1.0f,     0.0f,    0.0f,    nullptr, "%",  "Share of grains played backwards." },
        { "pscat",   "Pitch rnd", "GRAINS", 0.0f,   12.0f,    0.0f,    0.0f,    nullptr, "st", "Random pitch per grain, up to this many semitones." },
        { "width",   "Width",     "GRAINS", 0.0f,   1.0f,     0.6f,    0.0f,    nullptr, "%",  "Stereo spread of the grains." },
        { "oct",     "Octave",    "PITCH",  0.0f,   4.0f,     2.0f,    0.0f,    "-2|-1|0|+1|+2", "", "Octave." },
        { "fine",    "Fine",      "PITCH",  -50.0f, 50.0f,    0.0f,    0.0f,    nullptr, "ct", "Fine tuning." },
        { "quant",   "Rnd steps", "PITCH",  0.0f,   2.0f,     0.0f,    0.0f,    "FREE|OCT|5TH", "", "Random pitch free, or only in octaves or fifths and octaves." },
        { "glide",   "Glide",     "PITCH",  0.0f,   1.0f,     0.0f,    0.2f,    nullptr, "s",  "Portamento (mono)." },
        { "ftype",   "Type",      "FILTER", 0.0f,   2.0f,     0.0f,    0.0f,    "LP|BP|HP", "", "Filter type." },
        { "cutoff",  "Cutoff",    "FILTER", 20.0f,  20000.0f, 9000.0f, 1000.0f, nullptr, "Hz", "Filter cutoff." },
        { "reso",    "Reso",      "FILTER", 0.0f,   1.0f,     0.1f,    0.0f,    nullptr, "%",  "Resonance." },
        { "fenv",    "Env",       "FILTER", -1.0f,  1.0f,     0.0f,    0.0f,    nullptr, "%",  "The amp envelope also moves the cutoff." },
        { "aa",      "Attack",    "AMP",    0.001f, 10.0f,    0.3f,    0.4f,    nullptr, "s",  "Attack." },
        { "ad",      "Decay",     "AMP",    0.001f, 10.0f,    1.0f,    0.6f,    nullptr, "s",  "Decay." },
        { "as",      "Sustain",   "AMP",    0.0f,   1.0f,     0.9f,    0.0f,    nullptr, "%",  "Sustain." },
        { "ar",      "Release",   "AMP",    0.001f, 12.0f,    1.5f,    0.8f,    nullptr, "s",  "Release." },
        { "lshape",  "Shape",     "LFO",    0.0f,   3.0f,     1.0f,    0.0f,    "SIN|TRI|SQR|S&H", "", "LFO wave." },
        { "lrate",   "Rate",      "LFO",    0.02f,  20.0f,    0.3f,    1.0f,    nullptr, "Hz", "LFO speed." },
        { "lpos",    ">Pos",      "LFO",    -1.0f,  1.0f,     0.0f,    0.0f,    nullptr, "%",  "LFO moves the position." },
        { "lsize",   ">Size",     "LFO",    -1.0f,  1.0f,     0.0f,    0.0f,    nullptr, "%",  "LFO changes the grain size." },
        { "lcut",    ">Cutoff",   "LFO",    -1.0f,  1.0f,     0.0f,    0.0f,    nullptr, "%",  "LFO sweeps the cutoff." },
        { "vmode",   "Voices",    "OUTPUT", 0.0f,   1.0f,     0.0f,    0.0f,    "POLY|MONO", "", "Eight voices or one." },
        { "dmix",    "Delay",     "OUTPUT", 0.0f,   1.0f,     0.0f,    0.0f,    nullptr, "%",  "Ping-pong delay level." },
        { "rmix",    "Reverb",    "OUTPUT", 0.0f,   1.0f,     0.3f,    0.0f,    nullptr, "%",  "Reverb level." },
        { "rsize",   "Space",     "OUTPUT", 0.3f,   15.0f,    4.0f,    3.0f,    nullptr, "s",  "Reverb length." },
        { "volume",  "Volume",    "OUTPUT", -30.0f, 12.0f,    -6.0f,   0.0f,    nullptr, "dB", "Output level." },
    } };
    return table;
}

// Ids are compared whole and case matters: "size" finds its row, "Size" does not. An unknown id
// gives -1, which callers must check before indexing with it.
int paramIndex(std::string_view id)
{
    const auto& table = paramTable();
    for (int i = 0; i < kNumParams; ++i)
        if (id == table[(size_t) i].id)
            return i;
    return -1;
}

std::array<float, kNumParams> defaultSettings()
{
    std::array<float, kNumParams> values {};
    const auto& table = paramTable();
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = table[i].def;
    return values;
}

namespace
{

// Numbers are written and read as in the "C" locale while one of these
// lives: a host may have set a locale whose decimal separator is a comma, and
// the texts must still say "0.3" and read "0.3" as 0.3.
class CNumbers
{
public:
    // uselocale changes the calling thread only, so other threads of the host keep their locale.
    // It returns the locale that was in force, which the destructor puts back; the object must
    // therefore end on the thread that made it, and nested ones in reverse order, as local
    // variables do.
    CNumbers() : previous(uselocale(cLocale())) {}
    ~CNumbers() { uselocale(previous); }
    // A copy would put the previous locale back a second time, perhaps after other code had
    // changed it.
    CNumbers(const CNumbers&) = delete;
    CNumbers& operator=(const CNumbers&) = delete;

private:
    static locale_t cLocale()
    {
        // Made once and never freed, because any thread may have it in force at any moment.
        static const locale_t locale = newlocale(LC_ALL_MASK, "C", (locale_t) 0);
        return locale;
    }

    locale_t previous;
};

// Nearest integer, exact halves to the even neighbour, as a plain integer so
// that a tiny negative value prints as "0" rather than "-0".
long long roundedInteger(double v)
{
    // The tie rule holds in the default rounding mode: 2.5 gives 2 and 3.5 gives 4. The value must
    // be finite and fit a long long, or the cast is undefined.
    return (long long) std::nearbyint(v);
}

std::string integerText(double v)
{
    // A whole number has no decimal separator, so no CNumbers is needed here.
    return std::to_string(roundedInteger(v));
}

// Fixed notation with k decimals, the way the framework prints a double.
std::string fixedText(double v, int decimals)
{
    char buffer[64];
    const CNumbers numbers;
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

std::string sign(float v)
{
    // Only the plus is added; a minus comes with the digits, and zero gets no sign.
    return v > 0.0f ? "+" : "";
}

}  // namespace

std::string formatParamValue(const ParamDef& row, float v)
{
    const std::string unit = row.unit;

    if (unit == "%")
    {
        // The precision can decide a tie: 0.175f is stored slightly low, yet times 100 in single
        // precision it becomes exactly 17.5 and shows as 18, where double precision would give 17.
        const float percent = v * 100.0f;  // single precision, as the host always showed it
        // Only parameters that can go below zero show a plus, so 0.25 reads "+25 %" for Scan but
        // "25 %" for Spray.
        return (row.min < 0.0f ? sign(v) : std::string()) + integerText(percent) + " %";
    }
    if (unit == "s")
    {
        // The unrounded value picks the unit: 0.08 reads "80 ms", 1.5 reads "1.50 s", and 0.9996
        // still reads "1000 ms".
        if (v < 1.0f)
            return integerText((double) v * 1000.0) + " ms";
        return fixedText(v, 2) + " s";
    }
    if (unit == "ms")
        return integerText(v) + " ms";
    if (unit == "Hz")
    {
        // Three ranges keep the text short yet telling: 9000 reads "9.00 kHz", 440 reads "440 Hz",
        // and a slow 0.3 keeps its decimals as "0.30 Hz".
        if (v >= 1000.0f)
            return fixedText((double) v / 1000.0, 2) + " kHz";
        if (v < 10.0f)
            return fixedText(v, 2) + " Hz";
        return integerText(v) + " Hz";
    }
    if (unit == "dB")
        return sign(v) + fixedText(v, 1) + " dB";
    if (unit == "st")
        return sign(v) + integerText(v) + " st";
    if (unit == "ct")
        return sign(v) + integerText(v) + " ct";
    // Rows with an empty unit, such as the choice lists, end here and give the bare number: choice
    // 3 reads "3.00", not its name.
    return fixedText(v, 2);
}

namespace
{

// A unit a value may be typed in, and what it multiplies to reach the
// parameter's own unit.
struct TypedUnit
{
    const char* suffix;  // lower case, no spaces
    double scale;
};

// The first match wins, so a suffix that ends in another must come before it. With "s" tried
// first, "80ms" would lose only its last letter and leave "80m", which is no number; "khz" and
// "hz" are the same case.
std::vector<TypedUnit> unitsFor(const std::string& unit)
{
    if (unit == "%")
        return { { "%", 0.01 } };
    if (unit == "s")
        return { { "ms", 0.001 }, { "s", 1.0 } };
    if (unit == "ms")
        return { { "ms", 1.0 }, { "s", 1000.0 } };
    if (unit == "Hz")
        return { { "khz", 1000.0 }, { "hz", 1.0 } };
    if (unit == "dB")
        return { { "db", 1.0 } };
    if (unit == "st")
        return { { "st", 1.0 } };
    if (unit == "ct")
        return { { "ct", 1.0 } };
    return {};
}

// The length of the plain decimal number at the start of `s`: sign, digits
// with at most one point, an optional exponent; nothing else (no "nan", "inf"
// or hexadecimal). 0 when `s` does not start with one.
size_t decimalPrefixLength(std::string_view s)
{
    // Both "5." and ".5" pass, a lone "." does not, and "0x10" stops after the "0".
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    bool digits = false, point = false;
    for (; i < s.size(); ++i)
    {
        if (std::isdigit((unsigned char) s[i]))
            digits = true;
        else if (s[i] == '.' && !point)
            point = true;
        else
            break;
    }
    if (!digits)
        return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
    {
        // The exponent counts only if a digit follows; otherwise the prefix ends before the "e".
        // So "1e-3" has length 4, but "3e" and "3e+" have length 1.
        size_t k = i + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-'))
            ++k;
        const size_t start = k;
        while (k < s.size() && std::isdigit((unsigned char) s[k]))
            ++k;
        if (k > start)
            i = k;
    }
    return i;
}

// A number decimalPrefixLength accepted. Exponents of any length saturate to
// infinity or zero.
double readDecimalPrefix(std::string_view decimal)
{
    // The copy ends the text where the accepted prefix ends. A string_view need not be
    // null-terminated, and strtod on the full text could read further, taking "0x10" as
    // hexadecimal.
    const std::string text(decimal);
    const CNumbers numbers;
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Without a suffix the number is taken in the parameter's own unit: for Size, "80 ms" and "0.08"
// both give 0.08, while "80" means 80 seconds. The result is not held to the row's min and max.
std::optional<float> parseParamValue(const ParamDef& row, std::string_view text)
{
    // Dropping all spaces and lowering the case lets displayed texts read back: "9.00 kHz" becomes
    // "9.00khz", then 9 times 1000.
    std::string s;
    for (char c : text)
        if (!std::isspace((unsigned char) c))
            s += (char) std::tolower((unsigned char) c);

    double scale = 1.0;
    for (const auto& unit : unitsFor(row.unit))
    {
        const size_t n = std::strlen(unit.suffix);
        // The strict comparison leaves at least one character for the number.
        if (s.size() > n && s.compare(s.size() - n, n, unit.suffix) == 0)
        {
            s.resize(s.size() - n);
            scale = unit.scale;
            break;
        }
    }
    const auto number = readDecimal(s);
    // Checked again after scaling and narrowing, since "1e39" is finite as a double but not as a
    // float.
    if (!number || !std::isfinite((float) (*number * scale)))
        return std::nullopt;
    return (float) (*number * scale);
}

std::optional<double> readDecimal(std::string_view text)
{
    // The number must fill the whole text, so a space or a trailing letter refuses it.
    if (text.empty() || decimalPrefixLength(text) != text.size())
        return std::nullopt;
    const double value = readDecimalPrefix(text);
    // "1e999" saturates to infinity and is refused; a number too small to hold becomes zero and
    // passes.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> readLeadingDecimal(std::string_view text)
{
    while (!text.empty() && std::isspace((unsigned char) text.front()))
        text.remove_prefix(1);
    const size_t length = decimalPrefixLength(text);
    if (length == 0)
        return std::nullopt;
    // Whatever follows the number is ignored, so " 12 abc" gives 12. Unlike readDecimal, this lets
    // an oversized exponent through as infinity.
    return readDecimalPrefix(text.substr(0, length));
}

}  // namespace velour
