// Factory preset content. Each preset lists only what it changes; everything
// else returns to the parameter's default when the preset is applied.

#include "Presets.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velour
{

// Holds the built-in table of presets and turns a single preset into a complete settings array. A
// preset is a sparse list of parameter ids and values; presetSettings lays that list over the
// defaults, finding each id's row in the parameter table and fitting the value to that row. The
// table is constant once built, so a caller can pick an entry from presets() and pass it straight
// on by reference. An entry's place in the list is its program number, so inserting or reordering
// entries renumbers those that follow.
const std::vector<Preset>& presets()
{
    // Built on the first call and kept until the program ends; the language makes a simultaneous
    // first call from two threads wait for the one construction. That first call allocates memory
    // for the vectors, later ones only return the reference. A zero written out, such as rmix in
    // "Metal Bass", is an entry like any other and overwrites the default, whereas leaving the
    // pair out keeps the default.
    static const std::vector<Preset> list {
        { "Init", "Init", {} },

        { "Velour Choir", "Clouds",
          { { "src", 0 }, { "pos", 0.2f }, { "scan", 0.15f }, { "spray", 0.15f }, { "size", 0.12f }, { "density", 30 },
            { "width", 0.8f }, { "aa", 0.8f }, { "ar", 2.5f }, { "rmix", 0.45f }, { "rsize", 6 }, { "volume", -9 } } },
        { "Frozen Strings", "Clouds",
          { { "src", 2 }, { "pos", 0.5f }, { "spray", 0.05f }, { "size", 0.25f }, { "density", 18 }, { "width", 0.9f },
            { "cutoff", 5000 }, { "aa", 1.2f }, { "ar", 3 }, { "rmix", 0.5f }, { "rsize", 7 }, { "volume", -7 } } },
        { "Octave Halo", "Clouds",
          { { "src", 0 }, { "pos", 0.6f }, { "spray", 0.2f }, { "size", 0.18f }, { "density", 35 }, { "pscat", 12 },
            { "quant", 1 }, { "width", 1 }, { "aa", 1 }, { "ar", 3 }, { "rmix", 0.55f }, { "rsize", 9 }, { "volume", -3 } } },
        { "Dust Of Fifths", "Clouds",
          { { "src", 6 }, { "pos", 0.3f }, { "spray", 0.3f }, { "size", 0.09f }, { "density", 45 }, { "pscat", 12 },
            { "quant", 2 }, { "width", 1 }, { "aa", 0.6f }, { "ar", 2.5f }, { "dmix", 0.2f }, { "rmix", 0.5f }, { "volume", -4 } } },
        { "Breathing Wind", "Clouds",
          { { "src", 3 }, { "pos", 0.4f }, { "spray", 0.4f }, { "size", 0.3f }, { "density", 12 }, { "lpos", 0.6f },
            { "lrate", 0.07f }, { "aa", 2 }, { "ar", 4 }, { "rmix", 0.6f }, { "rsize", 10 }, { "volume", -1 } } },
        { "Slow Scan Drone", "Clouds",
          { { "src", 6 }, { "pos", 0 }, { "scan", 0.1f }, { "spray", 0.05f }, { "size", 0.4f }, { "density", 10 },
            { "oct", 1 }, { "cutoff", 2500 }, { "aa", 2.5f }, { "ar", 5 }, { "rmix", 0.5f }, { "rsize", 12 }, { "volume", -3 } } },

        { "Grain Bells", "Keys",
          { { "src", 1 }, { "pos", 0.02f }, { "spray", 0.01f }, { "size", 0.3f }, { "density", 14 }, { "window", 2 },
            { "aa", 0.001f }, { "ad", 2 }, { "as", 0 }, { "ar", 1.8f }, { "rmix", 0.4f }, { "volume", 5 } } },
        { "Crystal Rain", "Keys",
          { { "src", 1 }, { "pos", 0.3f }, { "spray", 0.3f }, { "size", 0.05f }, { "density", 25 }, { "window", 2 },
            { "pscat", 12 }, { "quant", 1 }, { "aa", 0.001f }, { "ad", 1.5f }, { "as", 0.2f }, { "ar", 1.5f },
            { "dmix", 0.3f }, { "rmix", 0.4f }, { "volume", 5 } } },
        { "Pluck Particles", "Keys",
          { { "src", 7 }, { "pos", 0.1f }, { "spray", 0.02f }, { "size", 0.15f }, { "density", 8 }, { "window", 2 },
            { "aa", 0.001f }, { "ad", 0.8f }, { "as", 0 }, { "ar", 0.6f }, { "dmix", 0.3f }, { "rmix", 0.25f }, { "volume", 7 } } },
        { "Music Box Shards", "Keys",
          { { "src", 1 }, { "pos", 0.55f }, { "spray", 0.25f }, { "size", 0.04f }, { "density", 30 }, { "window", 2 },
            { "oct", 3 }, { "reverse", 0.3f }, { "aa", 0.001f }, { "ad", 1.2f }, { "as", 0 }, { "ar", 1 },
            { "dmix", 0.3f }, { "rmix", 0.45f }, { "volume", 8 } } },

        { "Grain Lead", "Lead & Bass",
          { { "src", 4 }, { "pos", 0.3f }, { "spray", 0.02f }, { "size", 0.03f }, { "density", 90 }, { "window", 1 },
            { "vmode", 1 }, { "glide", 0.06f }, { "cutoff", 4000 }, { "aa", 0.01f }, { "as", 0.9f }, { "ar", 0.3f },
            { "dmix", 0.25f }, { "rmix", 0.2f }, { "volume", -18 } } },
        { "Metal Bass", "Lead & Bass",
          { { "src", 5 }, { "pos", 0.2f }, { "spray", 0.01f }, { "size", 0.025f }, { "density", 110 }, { "window", 1 },
            { "oct", 1 }, { "vmode", 1 }, { "cutoff", 900 }, { "reso", 0.3f }, { "fenv", 0.4f }, { "aa", 0.001f },
            { "ad", 0.4f }, { "as", 0.6f }, { "ar", 0.1f }, { "rmix", 0 }, { "volume", -10 } } },
        { "Vowel Bass", "Lead & Bass",
          { { "src", 0 }, { "pos", 0.1f }, { "scan", 0.4f }, { "spray", 0.01f }, { "size", 0.03f }, { "density", 100 },
            { "oct", 1 }, { "vmode", 1 }, { "cutoff", 2500 }, { "aa", 0.005f }, { "as", 0.9f }, { "ar", 0.1f },
            { "rmix", 0 }, { "volume", -7 } } },

        { "Backwards Choir", "Textures",
          { { "src", 0 }, { "pos", 0.5f }, { "spray", 0.3f }, { "size", 0.35f }, { "density", 16 }, { "reverse", 1 },
            { "width", 1 }, { "aa", 1.5f }, { "ar", 3 }, { "rmix", 0.55f }, { "rsize", 8 }, { "volume", -5 } } },
        { "Glitch Swarm", "Textures",
          { { "src", 7 }, { "pos", 0.5f }, { "spray", 1 }, { "size", 0.02f }, { "density", 80 }, { "window", 1 },
            { "reverse", 0.5f }, { "pscat", 7 }, { "width", 1 }, { "aa", 0.3f }, { "ar", 1 }, { "dmix", 0.35f },
            { "rmix", 0.3f }, { "volume", -5 } } },
        { "Random Steps", "Textures",
          { { "src", 4 }, { "pos", 0.5f }, { "size", 0.12f }, { "density", 12 }, { "lshape", 3 }, { "lrate", 6 },
            { "lpos", 1 }, { "lcut", 0.4f }, { "cutoff", 3000 }, { "aa", 0.05f }, { "ar", 0.8f }, { "dmix", 0.3f },
            { "rmix", 0.3f }, { "volume", -14 } } },
        { "Metal Fog", "Textures",
          { { "src", 5 }, { "pos", 0.5f }, { "spray", 0.5f }, { "size", 0.2f }, { "density", 30 }, { "pscat", 3 },
            { "ftype", 1 }, { "cutoff", 1500 }, { "reso", 0.4f }, { "lcut", 0.5f }, { "lrate", 0.15f }, { "aa", 1.5f },
            { "ar", 4 }, { "rmix", 0.6f }, { "rsize", 10 }, { "volume", -9 } } },
        { "Tape Ghost", "Textures",
          { { "src", 2 }, { "pos", 0.3f }, { "spray", 0.15f }, { "size", 0.5f }, { "density", 6 }, { "pscat", 0.3f },
            { "reverse", 0.3f }, { "cutoff", 3500 }, { "aa", 1 }, { "ar", 3 }, { "dmix", 0.3f }, { "rmix", 0.45f },
            { "volume", -2 } } },
        { "Pulse Sparks", "Textures",
          { { "src", 4 }, { "pos", 0.4f }, { "spray", 0.6f }, { "size", 0.01f }, { "density", 60 }, { "window", 2 },
            { "pscat", 12 }, { "quant", 2 }, { "oct", 3 }, { "width", 1 }, { "aa", 0.2f }, { "ar", 1.5f },
            { "dmix", 0.3f }, { "rmix", 0.45f }, { "volume", -7 } } },
        { "Sizewave", "Textures",
          { { "src", 0 }, { "pos", 0.4f }, { "size", 0.1f }, { "density", 40 }, { "lsize", 1 }, { "lshape", 0 },
            { "lrate", 0.2f }, { "aa", 0.8f }, { "ar", 2 }, { "rmix", 0.4f }, { "volume", -5 } } },
    };
    return list;
}

// Works on a copy of the defaults, so neither the preset nor the tables change and a preset
// without pairs, such as "Init", gives exactly the defaults. Stepping counts from the row's
// minimum: in a semitone row starting at -12, a value of -0.5 lies 11.5 above it, floor(11.5 +
// 0.5) is 12, and the result is 0.
std::array<float, kNumParams> presetSettings(const Preset& preset)
{
    // Every slot has a value from here on, so the loop needs to touch only the parameters the
    // preset names.
    auto settings = defaultSettings();
    const auto& table = paramTable();
    for (const auto& [id, value] : preset.values)
    {
        // The same index serves the table row and the settings slot, which holds only while both
        // keep the same order.
        const int index = paramIndex(id);
        // An id without an index is passed over silently: a misspelt id in the list above leaves
        // that parameter at its default and reports nothing.
        if (index < 0)
            continue;
        // The cast relies on the check above, since a negative index would turn into a huge
        // unsigned one.
        const auto& row = table[(size_t) index];
        // Clamped before it is stepped: in a range of 0 to 1, 1.2 becomes 1 and -0.1 becomes 0.
        // Stepping afterwards cannot leave the range as long as the maximum lies a whole number of
        // steps above the minimum.
        float v = std::min(std::max(value, row.min), row.max);
        // Stepped the way the host's parameter snaps it: to the nearest step,
        // halves up.
        if (row.choices != nullptr || std::strcmp(row.unit, "st") == 0)
            v = row.min + std::floor(v - row.min + 0.5f);
        settings[(size_t) index] = v;
    }
    return settings;
}

}  // namespace velour
