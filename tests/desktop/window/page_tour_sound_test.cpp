// The guided tour's voice in the real window: the program plays into a private sound server, and a
// recording of what reached it must not be silent, in English and in Vietnamese. Where the web view
// holds the first clip back until the user asks for sound, "Turn sound on" is pressed on the display's
// keyboard, as a user would.
#include "page_session.hpp"
#include "sound_server.hpp"
#include "temp_dir.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace av::test {
namespace {

// Watches the page's media players without changing them: window.__voice is "played" once a play()
// has started, else the name of the error a play() was refused with.
const char* const kWatchPlayersStep = R"(
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  const started = play.call(this);
  started.then(() => { window.__voice = 'played'; }, (error) => { if (window.__voice !== 'played') window.__voice = error.name; });
  return started;
};
await (await button('Go in')).click();
await waitFor('the shell', () => document.querySelector('[data-component="AppShell"]'));
return 'ready';
)";

// Starts the tour from the side bar's button, in the language `vars.language` gives.
const char* const kStartTourStep = R"(
const labels = vars.labels[vars.language];
window.__voice = null;
const start = await waitFor('the side bar tour button',
  () => document.querySelector('[data-component="Sidebar"] button[aria-label="' + labels.tour + '"]'));
start.click();
await waitFor('the tour', () => document.querySelector('[role=region][aria-label="' + labels.tour + '"]'));
return 'started';
)";

// How the web view answered the first clip.
const char* const kFirstAnswerStep = R"(
await waitFor('an answer to the first clip', () => window.__voice, 60000);
return window.__voice;
)";

// Focuses "Turn sound on" when the first clip was held back, for the test to press it.
const char* const kFocusSoundOnStep = R"(
if (window.__voice !== 'NotAllowedError') return 'not needed';
const labels = vars.labels[vars.language];
const soundOn = await button(labels.soundOn);
window.__voice = null;
soundOn.focus();
return document.activeElement === soundOn ? 'focused' : 'not focused';
)";

// The narration playing: the cue on screen and the buttons the panel offers.
const char* const kPlayingStep = R"(
await waitFor('the narration playing', () => window.__voice, 60000);
const region = document.querySelector('[role=region][aria-label="' + vars.labels[vars.language].tour + '"]');
await painted();
return { voice: window.__voice, cue: region && region.querySelector('[data-tour-cue]').getAttribute('data-tour-cue'),
         buttons: region ? [...region.querySelectorAll('button')].map(text) : [] };
)";

// Closes the English tour and switches the page to Vietnamese, once the test has heard the voice.
const char* const kToVietnameseStep = R"(
await wentOn();
await (await button(vars.labels.en.close)).click();
await waitFor('the tour closed', () => !document.querySelector('[role=region][aria-label="' + vars.labels.en.tour + '"]'));
await (await button('VI')).click();
await waitFor('the page in Vietnamese', () => document.querySelector('[data-component="Sidebar"] button[aria-label="' + vars.labels.vi.tour + '"]'));
)";

std::string with_language(const std::string& language, const char* step) {
    return "vars.language = '" + language + "';\n" + step;
}

TEST(TourSoundInRealWindow, TheNarrationIsHeardInBothLanguages) {
    TempDir work;
    SoundServer sound(work.path() / "sound");
    const Json labels = Json::parse(R"({
      "en": {"tour": "Guided tour", "soundOn": "Turn sound on", "pause": "Pause", "close": "Close the tour"},
      "vi": {"tour": "Hướng dẫn trực quan", "soundOn": "Bật âm thanh", "pause": "Tạm dừng", "close": "Đóng chuyến tham quan"}
    })");
    std::vector<std::string> steps = {kWatchPlayersStep};
    for (const std::string language : {"en", "vi"}) {
        const std::string start = language == "vi" ? std::string(kToVietnameseStep) + kStartTourStep : kStartTourStep;
        steps.push_back(with_language(language, start.c_str()));
        steps.push_back(with_language(language, kFirstAnswerStep));
        steps.push_back(with_language(language, kFocusSoundOnStep));
        steps.push_back(with_language(language, kPlayingStep));
    }
    sound.start_recording();
    PageSession page(work.path(), steps, {{"labels", labels}, {"language", "en"}}, ProgramChoice{.env = sound.env()});
    ASSERT_EQ(page.step(0), "ready") << page.log();

    int n = 1;
    for (const std::string language : {"en", "vi"}) {
        SCOPED_TRACE(language);
        ASSERT_EQ(page.step(n++), "started") << page.log();
        const Json first = page.step(n++);
        ASSERT_TRUE(first == "played" || first == "NotAllowedError")
            << "the web view refused the narration: " << first << "\n"
            << page.log();
        RecordProperty("first-clip-" + language, first.dump());
        const Json focus = page.step(n++);
        if (focus == "focused") {
            ASSERT_TRUE(page.press_keys({"Return"}));
        } else {
            ASSERT_EQ(focus, "not needed") << page.log();
        }
        const Json playing = page.step(n++);
        ASSERT_TRUE(playing.is_object()) << page.log();
        EXPECT_EQ(playing["voice"], "played") << playing;
        const auto buttons = playing["buttons"];
        EXPECT_NE(std::find(buttons.begin(), buttons.end(), labels[language]["pause"]), buttons.end()) << playing;

        const bool heard =
            eventually([&] { return sound.peak() > 0.02; }, std::chrono::seconds(60), std::chrono::milliseconds(100));
        EXPECT_TRUE(heard) << "nothing reached the sound server (loudest sample " << sound.peak() << ")\n"
                           << page.log();
        page.screenshot("real-window-tour-with-sound-" + language);
        if (language == "en") {
            sound.start_recording();
            ASSERT_TRUE(page.go_on());
        }
    }
}

}  // namespace
}  // namespace av::test
