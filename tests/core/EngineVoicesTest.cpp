// Voice allocation (poly stealing, mono last-note priority, glide, pedal,
// mode switch), tempo, and the amplitude envelope.

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velour;
using velour::test::makeEngine;
using velour::test::skip;

namespace
{
// Finds the lowest-numbered active voice with this note and gives -1 when there is none. A voice
// whose key is up but still releasing counts as playing, since only the active flag and the note
// are compared; an inactive voice that still carries an old note does not.
int voicePlaying(const Engine& engine, int note)
{
    for (int i = 0; i < kNumVoices; ++i)
        if (engine.voices[i].active && engine.voices[i].note == note)
            return i;
    return -1;
}

// Counts releasing and pedal-held voices along with those whose key is down, because a voice stays
// active until its envelope has ended.
int activeVoices(const Engine& engine)
{
    int count = 0;
    for (const Voice& v : engine.voices)
        count += v.active ? 1 : 0;
    return count;
}
}  // namespace

// ---- Poly allocation ---------------------------------------------------------------

TEST(EngineVoices, NinthHeldNoteStealsTheOldest)
{
    auto engine = makeEngine();
    // Notes 60 to 67 take voices 0 to 7 in turn, so the voice index doubles as the age order that
    // the checks below rely on.
    for (int k = 0; k < 8; ++k)
    {
        engine->noteOn(60 + k, 1.0f);
        skip(*engine, 100);
    }
    engine->noteOn(80, 1.0f);
    EXPECT_EQ(voicePlaying(*engine, 80), 0);
    EXPECT_EQ(voicePlaying(*engine, 60), -1);
    // Stamps number the notes from 1: the first eight took 1 to 8, so the stolen voice now carries
    // 9 and is the youngest. That is why the next steal falls on voice 1.
    EXPECT_EQ(engine->voices[0].startStamp, 9u);

    // Now voice 1 holds the oldest note.
    engine->noteOn(81, 1.0f);
    EXPECT_EQ(voicePlaying(*engine, 81), 1);
}

// Each row fills the eight voices with notes 60 to 67, so voice k plays note 60 + k, then releases
// up to two of them and sees where a ninth note lands. The rows fix the order of preference: a
// voice in release before a held one, among those the lowest level, on a tie the lower index, and
// with none in release the oldest.
TEST(EngineVoices, StealingPrefersTheQuietestReleasedVoice)
{
    struct Case
    {
        const char* name;
        bool pedal;                // pedal down while keys 2 and 5 are released
        // An entry of -1 means no voice; both loops below skip it.
        int released[2];           // voices whose keys are released
        float levels[2];           // their envelope levels when the ninth note comes
        int expected;
    };
    const Case cases[] = {
        { "released voice beats the oldest held", false, { 3, -1 }, { 0.5f, 0.0f }, 3 },
        { "quieter released voice wins though younger", false, { 2, 5 }, { 0.4f, 0.2f }, 5 },
        { "equal levels go to the lower index", false, { 2, 5 }, { 0.3f, 0.3f }, 2 },
        { "pedal-held voices are not stolen: oldest goes", true, { 2, 5 }, { 0.1f, 0.1f }, 0 },
    };
    for (const Case& c : cases)
    {
        auto engine = makeEngine();
        for (int k = 0; k < 8; ++k)
            engine->noteOn(60 + k, 1.0f);
        skip(*engine, 64);
        // The pedal has to be set before the keys come up, because a note-off looks at it to
        // choose between releasing the voice and holding it.
        engine->setSustainPedal(c.pedal);
        for (int k = 0; k < 2; ++k)
            if (c.released[k] >= 0)
                engine->noteOff(60 + c.released[k]);
        // The levels are planted after the note-offs, and no sample is rendered before the ninth
        // note, so the choice is made on exactly these numbers.
        for (int k = 0; k < 2; ++k)
            if (c.released[k] >= 0)
                engine->voices[c.released[k]].envelope.level = c.levels[k];
        engine->noteOn(90, 1.0f);
        EXPECT_EQ(voicePlaying(*engine, 90), c.expected) << c.name;
    }
}

TEST(EngineVoices, SameKeyReusesItsReleasingVoiceFromTheCurrentLevel)
{
    auto engine = makeEngine();
    engine->noteOn(60, 1.0f);
    skip(*engine, 4800);
    // A second held note gives the final count its meaning: reusing voice 0 leaves two active
    // voices, while taking a fresh one for the repeated key would make three.
    engine->noteOn(62, 1.0f);
    engine->noteOff(60);
    skip(*engine, 4800);
    Voice& v = engine->voices[0];
    // The voice must still be in release, and above zero, when the key returns. Otherwise
    // attacking from the current level would look the same as attacking from silence.
    ASSERT_EQ(v.envelope.stage, Envelope::release);
    const float levelBefore = v.envelope.level;
    ASSERT_GT(levelBefore, 0.0f);

    engine->noteOn(60, 0.5f);
    EXPECT_EQ(voicePlaying(*engine, 60), 0);
    EXPECT_EQ(v.envelope.stage, Envelope::attack);
    EXPECT_EQ(v.envelope.level, levelBefore);  // attacks from where it was
    EXPECT_TRUE(v.keyDown);
    EXPECT_EQ(v.velocity, 0.5f);
    // Nothing has been rendered since the note-on, so the zero was set by noteOn itself.
    EXPECT_EQ(v.grainCountdown, 0.0f);
    EXPECT_EQ(activeVoices(*engine), 2);
}

TEST(EngineVoices, PolyNotesJumpToPitchAndReleaseOnKeyUp)
{
    auto engine = makeEngine();
    engine->settings[param::glide] = 0.5f;  // glide is a mono affair
    engine->noteOn(64, 1.0f);
    // Read straight after noteOn with no sample rendered: both pitches are set at once, although
    // the glide time is half a second.
    EXPECT_EQ(engine->voices[0].pitch, 64.0f);
    EXPECT_EQ(engine->voices[0].targetPitch, 64.0f);
    engine->noteOff(64);
    EXPECT_FALSE(engine->voices[0].keyDown);
    EXPECT_EQ(engine->voices[0].envelope.stage, Envelope::release);
}

// ---- Pedal ---------------------------------------------------------------------------

TEST(EngineVoices, PedalHoldsReleasedKeysUntilItIsLifted)
{
    auto engine = makeEngine();
    engine->setSustainPedal(true);
    engine->noteOn(60, 1.0f);
    engine->noteOn(64, 1.0f);
    skip(*engine, 480);
    engine->noteOff(60);
    const Voice& v = engine->voices[0];
    EXPECT_FALSE(v.keyDown);
    // With the pedal down the note-off moves the voice from keyDown to sustained and leaves its
    // envelope alone.
    EXPECT_TRUE(v.sustained);
    EXPECT_NE(v.envelope.stage, Envelope::release);
    skip(*engine, 480);
    EXPECT_TRUE(v.active);

    // Lifting the pedal releases the waiting voices within the call itself; no block has to be
    // rendered first.
    engine->setSustainPedal(false);
    EXPECT_FALSE(v.sustained);
    EXPECT_EQ(v.envelope.stage, Envelope::release);
    // The key still held is not affected.
    EXPECT_TRUE(engine->voices[1].keyDown);
    EXPECT_NE(engine->voices[1].envelope.stage, Envelope::release);
}

// ---- Mono ----------------------------------------------------------------------------

TEST(EngineVoices, MonoLegatoGlidesAndReturnsToTheHeldNoteWithoutRetrigger)
{
    auto engine = makeEngine();
    engine->settings[param::vmode] = 1.0f;
    // At 48 kHz, 0.1 s is 4800 samples, the time constant used for the pitch check further down.
    engine->settings[param::glide] = 0.1f;
    engine->noteOn(57, 1.0f);
    EXPECT_TRUE(engine->notes.monoMode);
    skip(*engine, 24000);
    Voice& v = engine->voices[0];
    // The attack has to be over before the second note; only then does a stage that is still decay
    // prove that nothing was retriggered.
    ASSERT_EQ(v.envelope.stage, Envelope::decay);
    const float scanBefore = v.scanOffset;

    engine->noteOn(60, 0.3f);  // legato
    EXPECT_EQ(activeVoices(*engine), 1);
    // No sample has passed since the note-on, so only the target has moved and the pitch still
    // stands at the old note.
    EXPECT_EQ(v.pitch, 57.0f);
    EXPECT_EQ(v.targetPitch, 60.0f);
    EXPECT_EQ(v.velocity, 0.3f);
    EXPECT_EQ(v.envelope.stage, Envelope::decay);  // no retrigger
    EXPECT_EQ(v.scanOffset, scanBefore);

    // One glide time constant brings the pitch 1 - 1/e of the way.
    skip(*engine, 4800);
    // The gap of 3 semitones has shrunk to 3/e, about 1.104, which puts the pitch near 58.896.
    EXPECT_NEAR(v.pitch, 60.0f - 3.0f * std::exp(-1.0f), 0.01f);

    engine->noteOff(60);  // back to the held A, still no retrigger
    EXPECT_EQ(v.note, 57);
    EXPECT_EQ(v.targetPitch, 57.0f);
    EXPECT_TRUE(v.keyDown);
    // Falling back to the held key changes note and target but keeps the velocity of the key
    // struck last, 0.3, and not the 1.0 with which the held key was first played.
    EXPECT_EQ(v.velocity, 0.3f);
    EXPECT_EQ(v.envelope.stage, Envelope::decay);

    engine->noteOff(57);
    EXPECT_FALSE(v.keyDown);
    EXPECT_EQ(v.envelope.stage, Envelope::release);
    EXPECT_TRUE(engine->notes.noteStack.empty());
}

TEST(EngineVoices, MonoWithoutGlideJumps)
{
    auto engine = makeEngine();
    engine->settings[param::vmode] = 1.0f;
    engine->settings[param::glide] = 0.0f;
    engine->noteOn(57, 1.0f);
    skip(*engine, 100);
    engine->noteOn(60, 1.0f);
    // With a glide time of zero the pitch is already at the target when noteOn returns, before any
    // sample is rendered.
    EXPECT_EQ(engine->voices[0].pitch, 60.0f);
}

TEST(EngineVoices, MonoKeyAfterPedalHeldReleaseRetriggersAndRestartsScan)
{
    auto engine = makeEngine();
    engine->settings[param::vmode] = 1.0f;
    // With scan away from zero, a scan offset of 0 after the second note can be told apart from
    // one that never moved.
    engine->settings[param::scan] = 1.0f;
    engine->noteOn(57, 1.0f);
    skip(*engine, 24000);
    engine->setSustainPedal(true);
    // From here no key is down and the pedal alone keeps the voice sounding. The next note is
    // therefore no legato, unlike one played over a held key, and starts afresh.
    engine->noteOff(57);
    Voice& v = engine->voices[0];
    EXPECT_TRUE(v.sustained);
    EXPECT_TRUE(v.active);
    skip(*engine, 100);

    engine->noteOn(62, 1.0f);
    EXPECT_EQ(v.envelope.stage, Envelope::attack);
    EXPECT_EQ(v.scanOffset, 0.0f);
    EXPECT_EQ(v.grainCountdown, 0.0f);
    // The pedal is still down, but the voice belongs to a pressed key again, so it must not stay
    // marked as pedal-held.
    EXPECT_FALSE(v.sustained);
    EXPECT_TRUE(v.keyDown);
}

TEST(EngineVoices, ModeSwitchWaitsForTheNextNoteAndSilencesFirst)
{
    auto engine = makeEngine();
    engine->noteOn(60, 1.0f);
    engine->noteOn(64, 1.0f);
    skip(*engine, 480);
    // Writing the setting changes only what is wanted; notes.monoMode is the mode in force and
    // follows at the next note-on. Until then sounding notes and their note-offs keep to the old
    // mode.
    engine->settings[param::vmode] = 1.0f;
    skip(*engine, 480);
    EXPECT_FALSE(engine->notes.monoMode);
    EXPECT_EQ(activeVoices(*engine), 2);
    engine->noteOff(64);  // still handled the poly way
    EXPECT_EQ(engine->voices[1].envelope.stage, Envelope::release);

    engine->noteOn(67, 1.0f);
    EXPECT_TRUE(engine->notes.monoMode);
    // Both poly voices are stopped before the mono note takes voice 0, so the count drops from two
    // to one.
    EXPECT_EQ(activeVoices(*engine), 1);
    EXPECT_EQ(engine->voices[0].note, 67);
    // Hard stop: the new note attacks from silence and no grain survives.
    EXPECT_EQ(engine->voices[0].envelope.level, 0.0f);
    for (const Grain& g : engine->voices[0].grains)
        EXPECT_FALSE(g.active);
}

// ---- All notes off ---------------------------------------------------------------------

TEST(EngineVoices, AllNotesOffReleasesOrSilences)
{
    for (bool hard : { false, true })
    {
        auto engine = makeEngine();
        engine->setSustainPedal(true);
        engine->noteOn(60, 1.0f);
        engine->noteOn(64, 1.0f);
        // Voice 0 is now held by its key and voice 1 by the pedal alone, so both kinds of held
        // voice go through the call.
        engine->noteOff(64);
        skip(*engine, 480);
        engine->allNotesOff(hard);
        // The pedal is cleared in both forms; were it left down, keys released later would go on
        // sounding.
        EXPECT_FALSE(engine->notes.sustainPedal);
        for (int i = 0; i < 2; ++i)
        {
            const Voice& v = engine->voices[i];
            EXPECT_FALSE(v.keyDown);
            EXPECT_FALSE(v.sustained);
            // The soft form leaves the voices active to fade through their release, while the hard
            // form frees them at once with the level at zero.
            EXPECT_EQ(v.active, !hard);
            EXPECT_EQ(v.envelope.stage, hard ? Envelope::idle : Envelope::release);
            if (hard)
            {
                EXPECT_EQ(v.envelope.level, 0.0f);
            }
        }
    }
}

// ---- Tempo and wheel ------------------------------------------------------------------

TEST(EngineVoices, TempoIsTakenOnlyStrictlyBetween20And400)
{
    auto engine = makeEngine();
    EXPECT_EQ(engine->tempoBpm, 120.0f);
    struct Case
    {
        double bpm;
        float expected;
    };
    // The rows share one engine and their order matters: a refused tempo leaves the last accepted
    // one. So 20 and 400 still show 123, and NaN and -5 still show 399.
    const Case cases[] = { { 123.0, 123.0f }, { 20.0, 123.0f }, { 400.0, 123.0f }, { 20.5, 20.5f },
                           { 399.0, 399.0f }, { std::nan(""), 399.0f }, { -5.0, 399.0f } };
    for (const Case& c : cases)
    {
        engine->setTempo(c.bpm);
        EXPECT_EQ(engine->tempoBpm, c.expected) << "after " << c.bpm;
    }
}

// Values beyond 14 bits (data bytes above 127) bend no further than the wheel's ends.
TEST(EngineVoices, PitchWheelMapsToPlusMinusOne)
{
    auto engine = makeEngine();
    // The bend is (value - 8192) / 8192 with the value held to 0..16383. The upper end is thus
    // 8191/8192, just short of 1, and the lower exactly -1; 255 * 128 + 255 = 32895 ends up at the
    // top and -1 at the bottom.
    const std::pair<int, float> cases[] = { { 8192, 0.0f },       { 0, -1.0f },      { 16383, 8191.0f / 8192.0f },
                                            { 32767, 8191.0f / 8192.0f }, { 255 * 128 + 255, 8191.0f / 8192.0f },
                                            { -1, -1.0f } };
    for (const auto& [value, expected] : cases)
    {
        engine->setPitchBend(value);
        EXPECT_EQ(engine->pitchBend, expected) << value;
    }
}

// ---- Envelope --------------------------------------------------------------------------

TEST(EngineEnvelope, StagesTakeTheirTimes)
{
    struct Case
    {
        const char* stage;
        float sampleRate;
        int expected;  // samples, exact-arithmetic value; float rounding moves it a little
    };
    const Case cases[] = { { "attack 0.3 s", 48000.0f, 14400 }, { "decay 1 s", 48000.0f, 48000 },
                           { "release 1.5 s", 48000.0f, 72000 }, { "attack 0.3 s", 44100.0f, 13230 },
                           { "decay 1 s", 44100.0f, 44100 },     { "release 1.5 s", 44100.0f, 66150 } };
    for (const Case& c : cases)
    {
        Envelope env;
        // The rate has to be in place before refresh, which works the times out into coefficients
        // per sample.
        env.sampleRate = c.sampleRate;
        // A sustain of 0 makes the decay run all the way from 1 to 0, so its step count is the
        // full decay time.
        env.refresh(0.3f, 1.0f, 0.0f, 1.5f);
        int attack = 0;
        env.stage = Envelope::attack;
        // The step that reaches the top changes the stage itself, so the number of calls is the
        // length of the stage in samples.
        while (env.stage == Envelope::attack)
        {
            env.step();
            ++attack;
        }
        EXPECT_EQ(env.level, 1.0f);
        int decay = 0;
        while (env.stage == Envelope::decay)
        {
            env.step();
            ++decay;
        }
        EXPECT_EQ(env.level, 0.0f);
        // Release is timed from full level, because from a lower one it ends sooner than the set
        // time.
        env.level = 1.0f;
        env.stage = Envelope::release;
        int release = 0;
        bool finished = false;
        while (!finished)
        {
            // A true result marks the step on which the release ends; the envelope is idle from
            // then on.
            finished = env.step();
            ++release;
        }
        EXPECT_EQ(env.stage, Envelope::idle);
        const std::string name = c.stage;
        // Every row runs all three stages, and the first letter of its label picks the count to
        // compare.
        const int measured = name[0] == 'a' ? attack : name[0] == 'd' ? decay : release;
        // The margin of 10 covers float rounding: the 0.3 s attack at 48 kHz takes 14408 steps
        // where exact arithmetic gives 14400.
        EXPECT_NEAR(measured, c.expected, 10) << c.stage << " at " << c.sampleRate;
    }

    // At 48 kHz in single precision the attack crosses 1 on sample 14408.
    Envelope env;
    env.refresh(0.3f, 1.0f, 0.9f, 1.5f);
    env.stage = Envelope::attack;
    int n = 0;
    while (env.stage == Envelope::attack)
    {
        env.step();
        ++n;
    }
    EXPECT_EQ(n, 14408);
}

TEST(EngineEnvelope, CoefficientsAreRecomputedOnlyWhenASettingChanges)
{
    Envelope env;
    env.refresh(0.3f, 1.0f, 0.5f, 1.5f);
    // The attack curve aims at 1.3, not 1, so that it crosses 1 at a finite time: 1.3 * (1 -
    // exp(-x)) = 1 gives x = ln(1.3 / 0.3) = 1.466337, spread over the samples of the attack.
    EXPECT_FLOAT_EQ(env.attackCoef, std::exp(-1.466337f / (0.3f * 48000.0f)));
    EXPECT_FLOAT_EQ(env.attackBase, 1.3f * (1.0f - env.attackCoef));
    // 9.210440 is ln(10001): the curve heads for 0.0001 below zero, so a fall from 1 reaches zero
    // in the set time instead of only nearing it.
    EXPECT_FLOAT_EQ(env.decayCoef, std::exp(-9.210440f / 48000.0f));
    EXPECT_FLOAT_EQ(env.releaseCoef, std::exp(-9.210440f / (1.5f * 48000.0f)));

    // A planted value survives an unchanged setting and is replaced after a change.
    env.decayCoef = 0.25f;
    // Only the sustain differs from the last call, so it is taken over while the planted decay
    // coefficient stays.
    env.refresh(0.3f, 1.0f, 0.7f, 1.5f);
    EXPECT_EQ(env.decayCoef, 0.25f);
    EXPECT_EQ(env.sustainLevel, 0.7f);
    env.refresh(0.3f, 2.0f, 0.7f, 1.5f);
    EXPECT_FLOAT_EQ(env.decayCoef, std::exp(-9.210440f / (2.0f * 48000.0f)));

    // Times below the floors are cached as given but computed at the floor.
    env.refresh(0.0f, 0.0f, 0.7f, 0.0f);
    // The time is kept as given, so another refresh with 0 compares equal and recomputes nothing.
    EXPECT_EQ(env.attackTime, 0.0f);
    // The floors are 0.5 ms for the attack, 24 samples at 48 kHz, and 1 ms for the release, 48
    // samples.
    EXPECT_FLOAT_EQ(env.attackCoef, std::exp(-1.466337f / (0.0005f * 48000.0f)));
    EXPECT_FLOAT_EQ(env.releaseCoef, std::exp(-9.210440f / (0.001f * 48000.0f)));
}

TEST(EngineEnvelope, SustainFollowsTheSettingWith500SampleTimeConstant)
{
    auto engine = makeEngine();
    engine->settings[param::aa] = 0.001f;
    engine->settings[param::ad] = 0.01f;
    engine->settings[param::as] = 0.9f;
    engine->noteOn(60, 1.0f);
    // 4800 samples outlast the 1 ms attack and the 10 ms decay, so the voice is settled in
    // sustain.
    skip(*engine, 4800);
    Voice& v = engine->voices[0];
    ASSERT_EQ(v.envelope.stage, Envelope::sustain);
    ASSERT_NEAR(v.envelope.level, 0.9f, 1e-6f);

    engine->settings[param::as] = 0.5f;
    skip(*engine, 1);
    // Each sample covers 1/500 of the remaining gap: the first moves 0.002 * 0.4 = 0.0008, from
    // 0.9 to 0.8992.
    EXPECT_NEAR(v.envelope.level, 0.9f - 0.002f * 0.4f, 1e-6f);  // no jump
    skip(*engine, 499);
    // After 1 + 499 samples the share of the gap left is 0.998^500, about 0.3675, against 1/e at
    // 0.3679.
    EXPECT_NEAR((v.envelope.level - 0.5f) / 0.4f, std::exp(-1.0f), 2e-3f);
}

TEST(EngineEnvelope, ReleaseEndFreesTheVoice)
{
    auto engine = makeEngine();
    engine->settings[param::aa] = 0.001f;
    engine->settings[param::ad] = 0.01f;
    engine->settings[param::as] = 0.9f;
    engine->settings[param::ar] = 0.01f;
    engine->noteOn(60, 1.0f);
    skip(*engine, 4800);
    Voice& v = engine->voices[0];
    const float from = v.envelope.level;
    engine->noteOff(60);
    // From level L the release reaches zero after ln((L + 0.0001) / 0.0001) / ln(10001) of its time.
    const int expected = static_cast<int>(480.0 * std::log((from + 0.0001) / 0.0001) / std::log(10001.0));
    // The voice must live 5 samples before the computed end and be gone 5 after it, which leaves
    // room for rounding.
    skip(*engine, expected - 5);
    EXPECT_TRUE(v.active);
    skip(*engine, 10);
    EXPECT_FALSE(v.active);
    EXPECT_EQ(v.envelope.stage, Envelope::idle);
    // A freed voice keeps no running grain and no filter memory, so nothing of this note can leak
    // into the next one that takes it.
    for (const Grain& g : v.grains)
        EXPECT_FALSE(g.active);
    for (float s : v.filterState)
        EXPECT_EQ(s, 0.0f);
}

TEST(EngineEnvelope, ZeroSustainStaysSilentUntilReleaseThenEndsAtOnce)
{
    auto engine = makeEngine();
    engine->settings[param::aa] = 0.001f;
    engine->settings[param::ad] = 0.01f;
    engine->settings[param::as] = 0.0f;
    engine->noteOn(60, 1.0f);
    skip(*engine, 4800);
    Voice& v = engine->voices[0];
    // Silence alone does not free a voice: while the key is down it stays in sustain at level
    // zero.
    EXPECT_TRUE(v.active);
    EXPECT_EQ(v.envelope.stage, Envelope::sustain);
    EXPECT_EQ(v.envelope.level, 0.0f);
    engine->noteOff(60);
    // From level 0 the release formula gives ln(1) = 0, so the first sample rendered ends it.
    skip(*engine, 1);
    EXPECT_FALSE(v.active);
}
