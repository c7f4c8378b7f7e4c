// Figures, never pass/fail: how long a player's own sound takes to be ready to
// play, step by step (reading the file, mixing down, resampling, levelling
// and the 16-bit grid; the FLAC copy for the saved state apart), for a minute
// of 44.1 kHz stereo WAV; and how large a saved state with a minute of sound
// grows, for music-like sound and white noise made here, and for any files
// named on the command line (scripts/state_sizes.sh adds a minute of speech).
//
// Usage: velour-sound-bench [RUNS] [FILE...]

#include "plugin/OndoProcessor.h"
#include "plugin/SoundFile.h"

#include "Figures.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{

constexpr double kRate = 44100.0;
constexpr int kSeconds = 60;

// Chords of plucked, decaying partials over a bass line and noise hits on the
// beat: the kind of material a player loads, compressing as music does.
float musicLike(int n, juce::Random& random, float& hit)
{
    const double t = n / kRate;
    const int beat = (int) (t * 2.0);
    const double sinceBeat = t * 2.0 - beat;
    static const double roots[] = { 110.0, 146.83, 130.81, 98.0 };
    const double root = roots[(beat / 4) % 4];
    double x = 0.0;
    for (const double ratio : { 1.0, 1.25, 1.5, 2.0, 3.0 })
        x += 0.15 * std::exp(-3.0 * sinceBeat) * std::sin(2.0 * M_PI * root * 2.0 * ratio * t) / ratio;
    x += 0.3 * std::sin(2.0 * M_PI * root * 0.5 * t);
    if (sinceBeat < 1.0 / kRate * 2.0)
        hit = 0.4f;
    hit *= 0.9995f;
    return (float) x + hit * (random.nextFloat() * 2.0f - 1.0f);
}

float whiteNoise(int, juce::Random& random, float&)
{
    return random.nextFloat() * 1.8f - 0.9f;
}

juce::File writeMinute(const juce::String& name, const std::function<float(int, juce::Random&, float&)>& signal)
{
    const auto file = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(name);
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), kRate, 2, 16, {}, 0));
    juce::Random random(1);
    float hit = 0.0f;
    const int frames = (int) (kSeconds * kRate);
    juce::AudioBuffer<float> buffer(2, frames);
    for (int n = 0; n < frames; ++n)
    {
        const float x = signal(n, random, hit);
        buffer.setSample(0, n, x);
        buffer.setSample(1, n, 0.8f * x);
    }
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    return file;
}

void printLoadFigures(const juce::File& file, int runs)
{
    std::vector<double> read, downmix, resample, level, encode, total;
    for (int run = 0; run < runs; ++run)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto load = velour::loadSoundFile(file);
        const auto ms = juce::Time::getMillisecondCounterHiRes() - started;
        if (load.sound == nullptr)
        {
            std::fprintf(stderr, "velour-sound-bench: %s\n", load.error.toRawUTF8());
            std::exit(1);
        }
        read.push_back(1000.0 * load.times.read);
        downmix.push_back(1000.0 * load.times.downmix);
        resample.push_back(1000.0 * load.times.resample);
        level.push_back(1000.0 * load.times.level);
        encode.push_back(1000.0 * load.times.encode);
        total.push_back(ms);
    }
    const double ready = velour::median(read) + velour::median(downmix) + velour::median(resample)
                         + velour::median(level);
    std::printf("loading a minute of 44.1 kHz stereo 16-bit WAV, median of %d runs:\n", runs);
    std::printf("  read %.1f ms, downmix %.1f ms, resample %.1f ms, level and 16-bit grid %.1f ms: ready to play in "
                "%.1f ms\n",
                velour::median(read), velour::median(downmix), velour::median(resample), velour::median(level),
                ready);
    std::printf("  FLAC copy for the saved state %.1f ms; the whole load %.1f ms\n", velour::median(encode),
                velour::median(total));
}

void printStateSize(const juce::String& what, const juce::File& file)
{
    const auto load = velour::loadSoundFile(file);
    if (load.sound == nullptr)
    {
        std::printf("  %s: %s\n", what.toRawUTF8(), load.error.toRawUTF8());
        return;
    }
    OndoProcessor processor;
    processor.setOwnSound(load.sound);
    processor.setOwnSoundActive(true);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    const auto saveMs = juce::Time::getMillisecondCounterHiRes() - started;
    OndoProcessor restored;
    const auto restoreStarted = juce::Time::getMillisecondCounterHiRes();
    restored.setStateInformation(state.getData(), (int) state.getSize());
    const auto restoreMs = juce::Time::getMillisecondCounterHiRes() - restoreStarted;
    std::printf("  %s: %.1f s of sound, state %.2f MB (%.1f kbit/s), saved in %.1f ms, restored in %.1f ms%s\n",
                what.toRawUTF8(), load.sound->seconds(), state.getSize() / 1.0e6,
                state.getSize() * 8.0 / 1000.0 / load.sound->seconds(), saveMs, restoreMs,
                restored.ownSound() != nullptr ? "" : " (NOT restored)");
}

}  // namespace

int main(int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    const auto music = writeMinute("velour-bench-music.wav", musicLike);
    const auto noise = writeMinute("velour-bench-noise.wav", whiteNoise);
    printLoadFigures(music, runs);

    std::printf("saved state with a minute of sound (mono, 48 kHz, 16-bit FLAC):\n");
    printStateSize("music-like (synthesised chords, bass and noise hits)", music);
    printStateSize("white noise", noise);
    for (int i = 2; i < argc; ++i)
        printStateSize(juce::File(argv[i]).getFileName(), juce::File::getCurrentWorkingDirectory().getChildFile(argv[i]));
    music.deleteFile();
    noise.deleteFile();
    return 0;
}
