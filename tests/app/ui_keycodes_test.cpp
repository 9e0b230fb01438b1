// Qt keys to the virtual key codes that the phone windows' key translation reads.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <set>

#include "platform/ui/KeyCodes.h"

using namespace zv;

// The keypad flag tells apart keys that Qt reports alike: Key_1 gives 18 without it and 83 with
// it, Key_Plus 24 and 69. Key_Enter gives 76 either way. A shifted symbol yields the code of the
// key it is typed on, so Key_Exclam gives 18 just as Key_1 does.
TEST(UiKeyCodes, KeysTheTranslationNamesHaveTheirCodes) {
    struct Case {
        int qtKey;
        bool keypad;
        int code;
    } cases[] = {
        {Qt::Key_Return, false, 36},   {Qt::Key_Enter, true, 76},      {Qt::Key_Enter, false, 76},
        {Qt::Key_Space, false, 49},    {Qt::Key_Backspace, false, 51}, {Qt::Key_Delete, false, 117},
        {Qt::Key_Left, false, 123},    {Qt::Key_Right, false, 124},    {Qt::Key_Down, false, 125},
        {Qt::Key_Up, false, 126},      {Qt::Key_F1, false, 122},       {Qt::Key_F2, false, 120},
        {Qt::Key_F3, false, 99},       {Qt::Key_F4, false, 118},       {Qt::Key_F5, false, 96},
        {Qt::Key_F6, false, 97},       {Qt::Key_F7, false, 98},        {Qt::Key_F8, false, 100},
        {Qt::Key_F9, false, 101},      {Qt::Key_F10, false, 109},      {Qt::Key_F11, false, 103},
        {Qt::Key_F12, false, 111},     {Qt::Key_A, false, 0},          {Qt::Key_S, false, 1},
        {Qt::Key_Z, false, 6},         {Qt::Key_1, false, 18},         {Qt::Key_Exclam, false, 18},
        {Qt::Key_0, false, 29},        {Qt::Key_1, true, 83},          {Qt::Key_Plus, true, 69},
        {Qt::Key_Plus, false, 24},     {Qt::Key_Escape, false, 53},    {Qt::Key_Tab, false, 48},
        {Qt::Key_Question, false, 44}, {Qt::Key_unknown, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.qtKey << (c.keypad ? " keypad" : ""));
        EXPECT_EQ(keyCodeForQtKey(c.qtKey, c.keypad), c.code);
    }
}

// The trip starts from the code because several Qt keys can share one: 18 comes from both Key_1
// and Key_Exclam, so the reverse lookup can name only one of them.
TEST(UiKeyCodes, EveryCodeHasOneQtKeyThatGivesItBack) {
    // These codes need the keypad flag on the way back, or Key_1 would return 18 instead of 83.
    // KeypadEnter can stay out, since Key_Enter ignores the flag.
    std::set<int> keypadCodes = {vk::Keypad0,    vk::Keypad1,     vk::Keypad2,       vk::Keypad3,
                                 vk::Keypad4,    vk::Keypad5,     vk::Keypad6,       vk::Keypad7,
                                 vk::Keypad8,    vk::Keypad9,     vk::KeypadDecimal, vk::KeypadMultiply,
                                 vk::KeypadPlus, vk::KeypadMinus, vk::KeypadDivide,  vk::KeypadEquals,
                                 vk::KeypadClear};
    for (int code = 0; code <= 126; ++code) {
        const int qtKey = qtKeyForKeyCode(code);
        // Codes without a Qt key are passed over, so this loop alone would also accept a reverse
        // lookup that knows no key.
        if (qtKey == Qt::Key_unknown) continue;
        SCOPED_TRACE(code);
        EXPECT_EQ(keyCodeForQtKey(qtKey, keypadCodes.count(code) > 0), code);
    }
    // Hence these codes must have a key.
    for (int code :
         {vk::Return, vk::KeypadEnter, vk::Delete, vk::ForwardDelete, vk::Space, vk::UpArrow, vk::F12})
        EXPECT_NE(qtKeyForKeyCode(code), Qt::Key_unknown) << code;
}

TEST(UiKeyCodes, KeyEventsCarryCodeTextAndModifiers) {
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    KeyEvent e = keyEventFromQt(a);
    // Code 0 is a real key, A, which is why -1 marks an event without a code.
    EXPECT_EQ(e.keyCode, 0);
    EXPECT_EQ(e.characters, "a");
    EXPECT_EQ(e.modifierFlags, 0u);

    // The last argument marks the event as an auto-repeat.
    QKeyEvent shiftA(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, "A", true);
    e = keyEventFromQt(shiftA);
    EXPECT_EQ(e.characters, "A");
    EXPECT_EQ(e.charactersIgnoringModifiers, "a");
    EXPECT_EQ(e.modifierFlags, unsigned(ModShift));
    EXPECT_TRUE(e.isRepeat);

    // Enter and Return carry the same text, so only the Qt key separates 76 from 36.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, "\r");
    EXPECT_EQ(keyEventFromQt(enter).keyCode, 76);
    QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    EXPECT_EQ(keyEventFromQt(ret).keyCode, 36);

    // Text may arrive without a key, here with key 0; the characters must still get through.
    QKeyEvent chinese(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("中"));
    e = keyEventFromQt(chinese);
    EXPECT_EQ(e.keyCode, -1);
    EXPECT_EQ(e.characters, "中");
}
