// Reading a player's audio file into an own sound.

#include "plugin/SoundFile.h"

#include "plugin/SoundCodec.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace velour
{
namespace
{

// Frames read and mixed down at a time: one MP3 frame's worth (the framework's
// MP3 reader only estimates a file's length, and a read past the real end
// fails, its block filled with silence; that block is left out).
constexpr int kReadBlock = 1152;

constexpr const char* kNotAudio =
    "it is not an audio file Velour can read (WAV, AIFF, FLAC, Ogg Vorbis or MP3), or it is damaged";

double secondsSince(juce::int64 ticks)
{
    return juce::Time::highResolutionTicksToSeconds(juce::Time::getHighResolutionTicks() - ticks);
}

// A length as m:ss, or h:mm:ss from an hour on.
juce::String clockTime(double seconds)
{
    const auto whole = (juce::int64) seconds;
    const auto twoDigits = [](juce::int64 n) { return juce::String(n).paddedLeft('0', 2); };
    if (whole >= 3600)
        return juce::String(whole / 3600) + ":" + twoDigits(whole / 60 % 60) + ":" + twoDigits(whole % 60);
    return juce::String(whole / 60) + ":" + twoDigits(whole % 60);
}

juce::String hertz(double rate)
{
    return juce::String(rate, rate == std::floor(rate) ? 0 : 1) + " Hz";
}

// A reader for the file, or the reason there is none. WAV, AIFF, FLAC and Ogg
// Vorbis are told by their content, whatever the file is called; MP3 only by
// its name, since the framework's MP3 reader hunts for frames anywhere and
// would take almost any file for one.
std::unique_ptr<juce::AudioFormatReader> openReader(const juce::File& file, juce::String& why)
{
    if (!file.exists())
    {
        why = "there is no such file";
        return {};
    }
    if (file.isDirectory())
    {
        why = "it is a folder, not a file";
        return {};
    }
    if (file.getSize() == 0)
    {
        why = "the file is empty";
        return {};
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (auto* format : formats)
    {
        if (dynamic_cast<juce::MP3AudioFormat*>(format) != nullptr && !format->canHandleFile(file))
            continue;
        auto stream = file.createInputStream();
        if (stream == nullptr)
        {
            why = "it cannot be opened (" + juce::String(std::strerror(errno)) + ")";
            return {};
        }
        // The reader owns the stream it accepts; a format that refuses it leaves it to us.
        if (auto* reader = format->createReaderFor(stream.get(), false))
        {
            stream.release();
            return std::unique_ptr<juce::AudioFormatReader>(reader);
        }
    }
    why = kNotAudio;
    return {};
}

// Why a reader's recording cannot be a sound, if it cannot.
juce::String unsuitable(const juce::AudioFormatReader& reader)
{
    if (reader.lengthInSamples <= 0)
        return "it holds no samples";
    if (reader.numChannels < 1 || (int) reader.numChannels > grain::OwnSoundMaker::kMaxChannels)
        return "it has " + juce::String(reader.numChannels) + " channels; Velour reads 1 to "
               + juce::String(grain::OwnSoundMaker::kMaxChannels);
    if (!(reader.sampleRate >= grain::OwnSoundMaker::kMinRate && reader.sampleRate <= grain::OwnSoundMaker::kMaxRate))
        return "its sample rate is " + hertz(reader.sampleRate) + "; Velour reads 8 kHz to 384 kHz";
    return {};
}

// The frames the file holds. WAV and AIFF take their length from the header;
// a file cut short (a recorder that stopped mid-write) would read on as
// silence, so their length is held to what the file's size has room for.
juce::int64 framesHeld(const juce::AudioFormatReader& reader, const juce::File& file, bool& cutShort)
{
    const auto name = reader.getFormatName();
    const bool plain = name == "WAV file" || name == "AIFF file";
    const auto bytesPerFrame = (juce::int64) reader.numChannels * (juce::int64) ((reader.bitsPerSample + 7) / 8);
    if (!plain || bytesPerFrame <= 0)
        return reader.lengthInSamples;
    const auto room = file.getSize() / bytesPerFrame;
    cutShort = room < reader.lengthInSamples;
    return std::min(reader.lengthInSamples, room);
}

}  // namespace

SoundLoad loadSoundFile(const juce::File& file)
{
    SoundLoad load;
    const auto named = [&](const juce::String& text) { return file.getFullPathName() + ": " + text; };

    auto started = juce::Time::getHighResolutionTicks();
    juce::String why;
    const auto reader = openReader(file, why);
    if (reader != nullptr)
        why = unsuitable(*reader);
    if (why.isNotEmpty())
    {
        load.error = named(why);
        return load;
    }

    bool cutShort = false;
    const auto frames = framesHeld(*reader, file, cutShort);
    const int channels = (int) reader->numChannels;
    grain::OwnSoundMaker maker(reader->sampleRate, channels, frames);
    load.times.read = secondsSince(started);

    juce::AudioBuffer<float> block(channels, kReadBlock);
    juce::int64 framesRead = 0;
    for (juce::int64 at = 0; at < maker.framesWanted(); at += kReadBlock)
    {
        const int n = (int) std::min<juce::int64>(kReadBlock, maker.framesWanted() - at);
        started = juce::Time::getHighResolutionTicks();
        const bool read = reader->read(block.getArrayOfWritePointers(), channels, at, n);
        load.times.read += secondsSince(started);
        if (!read)
            break;
        maker.add(block.getArrayOfReadPointers(), n);
        framesRead += n;
    }
    if (framesRead == 0)
    {
        load.error = named(kNotAudio);
        return load;
    }

    auto sound = std::make_shared<grain::OwnSound>(maker.make());
    load.facts = maker.facts();
    load.times.downmix = maker.times().downmix;
    load.times.resample = maker.times().resample;
    load.times.level = maker.times().level;

    started = juce::Time::getHighResolutionTicks();
    sound->encoded = encodeSound(sound->samples);
    load.times.encode = secondsSince(started);
    if (sound->encoded.empty())
    {
        load.error = named("it could not be encoded for the saved state");
        return load;
    }
    sound->name = file.getFileName().toStdString();
    sound->path = file.getFullPathName().toStdString();

    if (cutShort)
        load.notes.add(named("the file is cut short; what it holds plays."));
    if (load.facts.cut)
        load.notes.add(named("it is " + clockTime((double) load.facts.frames / load.facts.rate)
                             + " long; its first minute plays."));
    if (load.facts.nonFinite == 1)
        load.notes.add(named("1 sample that was not a number (NaN or infinite) plays as silence."));
    else if (load.facts.nonFinite > 1)
        load.notes.add(named(juce::String(load.facts.nonFinite) + " samples that were not numbers (NaN or infinite) "
                             "play as silence."));
    load.sound = std::move(sound);
    return load;
}

}  // namespace velour
