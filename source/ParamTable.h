#pragma once
// The 32 automatable parameters: one constant table that the host layout, the
// engine's settings record, the presets and the saved state all refer to.

#include "dsp/Svf.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velour
{

struct ParamDef
{
    const char* id;
    const char* name;
    const char* group;
    float min;
    float max;
    float def;
    float centre;         // real value at normalised 0.5; 0 means linear
    const char* choices;  // "A|B|C" or nullptr for a continuous parameter
    const char* unit;
    const char* tip;
};

constexpr int kNumParams = 32;

// Table order is the host's order, the engine's settings order and the order in
// which a program is applied.
namespace param
{
enum Index : int
{
    src, pos, scan, spray, size, density, window, reverse, pscat, width,
    oct, fine, quant, glide, ftype, cutoff, reso, fenv, aa, ad,
    as, ar, lshape, lrate, lpos, lsize, lcut, vmode, dmix, rmix,
    rsize, volume
};
}  // namespace param

// The values of the choice parameters, in the order of their choice lists.
// A setting between two choices counts as the lower one (it is truncated).
enum class WindowShape : int32_t  // window: SMOOTH|SHARP|PERC
{
    smooth = 0,  // Hann; also what an unknown shape plays
    sharp = 1,   // raised-cosine edges around a flat top
    perc = 2     // a quick linear rise, then a power-law fall
};

enum class RandomSteps : int32_t  // quant: FREE|OCT|5TH
{
    free = 0,
    octaves = 1,
    fifths = 2  // fifths and octaves
};

enum class LfoShape : int32_t  // lshape: SIN|TRI|SQR|S&H
{
    sine = 0,
    triangle = 1,
    square = 2,
    sampleHold = 3
};

enum class VoiceMode : int32_t  // vmode: POLY|MONO
{
    poly = 0,
    mono = 1
};

using FilterType = fernwood::dsp::FilterType;  // ftype: LP|BP|HP

// How many values each of those has, for the table's tests.
constexpr int kWindowShapes = 3;
constexpr int kRandomStepModes = 3;
constexpr int kLfoShapes = 4;
constexpr int kVoiceModes = 2;
constexpr int kFilterTypes = 3;

const std::array<ParamDef, kNumParams>& paramTable();

// Row index of `id`, or -1.
int paramIndex(std::string_view id);

// The text a host shows for a real value of this parameter.
std::string formatParamValue(const ParamDef& row, float value);

// Reads what formatParamValue writes, as a player would type it: a number
// with or without the parameter's unit ("30 %", "20 kHz", "80 ms", "-6 dB"),
// ignoring case and spaces. A plain number is in the parameter's own units.
// Empty when the text is not a finite number or carries a unit foreign to
// the parameter.
std::optional<float> parseParamValue(const ParamDef& row, std::string_view text);

// The whole text as a plain decimal number ("0.3", "-6", "1e3"), read the same
// under any locale; empty for anything else ("nan", "inf", "0x10", " 1",
// "1 dB") and for numbers beyond a double's range.
std::optional<double> readDecimal(std::string_view text);

// The plain decimal number at the start of the text after any spaces ("12abc"
// gives 12); infinite or zero where it lies beyond a double's range, empty
// when the text does not start with one.
std::optional<double> readLeadingDecimal(std::string_view text);

// The table's defaults in table order, ready to copy into the engine's settings.
std::array<float, kNumParams> defaultSettings();

}  // namespace velour
