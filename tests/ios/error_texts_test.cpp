// The error objects of the device library: every service's table, code 0 and unknown codes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ios/NSError+libmobiledeviceError.h"

using namespace zv;

namespace {

using Maker = std::function<std::optional<iKELDAError>(int32_t)>;

// Ties one error code of one service to the function that makes its error and to the text expected
// from it. The rows from table() drive two tests: one passes each row's own code to its maker and
// checks domain, code and message, the other passes 0 to the same makers and expects no error. The
// printed form is checked separately, with a few errors made directly.
struct Row {
    const char* service;
    Maker make;
    int32_t code;
    const char* message;  // nullptr: an error with domain and code only
};

// The rows are built at the first call and kept until the program ends, so the tests share them
// and the returned reference stays valid.
const std::vector<Row>& table() {
    // Each service has a maker of its own because the same number means different things: -3 is
    // "No device connected" for a device and "PList read/write incorrectly formatted" for
    // lockdown.
    static const Maker device = libmobiledeviceError::errorWithDeviceErrorCode;
    static const Maker lockdown = libmobiledeviceError::errorWithLockdownErrorCode;
    static const Maker springboard = libmobiledeviceError::errorWithSpringboardErrorCode;
    static const Maker screenshot = libmobiledeviceError::errorWithScreenshotErrorCode;
    static const Maker library = libmobiledeviceError::errorWithLibraryError;
    static const Maker diagnostics = libmobiledeviceError::errorWithDiagnosticsError;
    static const Maker instproxy = libmobiledeviceError::errorWithInstproxyError;
    // Messages are compared letter for letter, spelling included. Codes without a message stand
    // among the others on purpose, such as -10 and -19 for lockdown, to show that no text is given
    // to them. -256 has a text in four services but none for device and instproxy, and the
    // library's own codes with a text are positive.
    static const std::vector<Row> rows = {
        {"device", device, -1, "An invalid argument was used"},
        {"device", device, -2, "An unknown error occurred"},
        {"device", device, -3, "No device connected"},
        {"device", device, -4, "Not enough data"},
        {"device", device, -5, "Bad header received"},
        {"device", device, -6, "An SSL error occurred"},
        {"device", device, -7, nullptr},
        {"device", device, -256, nullptr},
        {"lockdown", lockdown, -1, nullptr},
        {"lockdown", lockdown, -2, "Configuration data is wrong"},
        {"lockdown", lockdown, -3, "PList read/write incorrectly formatted"},
        {"lockdown", lockdown, -4, "Unable to pair"},
        {"lockdown", lockdown, -5, "An SSL error occured"},
        {"lockdown", lockdown, -6, "Dict read/write incorrectly formatted"},
        {"lockdown", lockdown, -7, "Not enough data"},
        {"lockdown", lockdown, -8, "MUX error occured"},
        {"lockdown", lockdown, -9, "No running lockdownd session"},
        {"lockdown", lockdown, -10, nullptr},
        {"lockdown", lockdown, -17, "Password protected"},
        {"lockdown", lockdown, -18, "User denied pairing"},
        {"lockdown", lockdown, -19, nullptr},
        {"lockdown", lockdown, -21, "Invalid host ID"},
        {"lockdown", lockdown, -27, "Invalid service"},
        {"lockdown", lockdown, -32, "Invalid activation record"},
        {"lockdown", lockdown, -256, "An unknown error occured"},
        {"springboard", springboard, -1, "An invalid argument was used"},
        {"springboard", springboard, -2, "SBServices plist error"},
        {"springboard", springboard, -3, "Connection to SBServices failed"},
        {"springboard", springboard, -4, nullptr},
        {"springboard", springboard, -256, "Unknown error"},
        {"screenshot", screenshot, -1, "An invalid argument was used"},
        {"screenshot", screenshot, -2, "Screenshotr plist error"},
        {"screenshot", screenshot, -3, "Screenshotr MUX error"},
        {"screenshot", screenshot, -4, "Screenshotr bad version error"},
        {"screenshot", screenshot, -5, nullptr},
        {"screenshot", screenshot, -256, "Unknown screenshotr error"},
        {"library", library, 1, "No image data was returned"},
        {"library", library, 2, "No data was returned from the service"},
        {"library", library, 3,
         "Could not convert plist to native type, likely trying to convert a string to dictionary"},
        {"library", library, 4, "Unable to start service"},
        {"library", library, 5, "Service already active, disconnect from the previous service first"},
        {"library", library, 6, nullptr},
        {"library", library, -1, nullptr},
        {"diagnostics", diagnostics, -1, "Diagnostics invalid arg"},
        {"diagnostics", diagnostics, -2, "Diagnostics plist error"},
        {"diagnostics", diagnostics, -3, "Diagnostics mux error"},
        {"diagnostics", diagnostics, -4, "Diagnostics unknown request"},
        {"diagnostics", diagnostics, -5, nullptr},
        {"diagnostics", diagnostics, -256, "Diagnostics unknewn error"},
        {"instproxy", instproxy, -1, nullptr},
        {"instproxy", instproxy, -5, nullptr},
        {"instproxy", instproxy, -256, nullptr},
    };
    return rows;
}

}  // namespace

TEST(ErrorTexts, EveryServiceTableGivesItsMessagesAndDomainOnlyErrorsElsewhere) {
    for (const Row& row : table()) {
        SCOPED_TRACE(std::string(row.service) + " " + std::to_string(row.code));
        auto error = row.make(row.code);
        // Fatal, because the lines below read the optional's value.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain(), "iKELDADeviceErrorDomain");
        EXPECT_EQ(error->code(), row.code);
        if (row.message) {
            // The message is the only entry, so nothing else travels in the user info.
            EXPECT_EQ(error->userInfo().size(), 1u);
            EXPECT_EQ(error->localizedDescription(), row.message);
        } else {
            // A code without a text is still an error with its domain and code; only the user info
            // is empty. Callers therefore cannot judge failure by the message.
            EXPECT_TRUE(error->userInfo().empty());
        }
    }
}

TEST(ErrorTexts, CodeZeroIsNoErrorInEveryService) {
    // The row's own code and message play no part here; the table only supplies the makers, each
    // tried once for every row it has.
    for (const Row& row : table()) {
        SCOPED_TRACE(row.service);
        EXPECT_FALSE(row.make(0).has_value());
    }
}

TEST(ErrorTexts, PrintableFormNamesDomainCodeAndMessage) {
    // The message is printed twice, in quotes and again as the NSLocalizedDescription entry of
    // UserInfo.
    EXPECT_EQ(libmobiledeviceError::errorWithDeviceErrorCode(-3)->description(),
              "Error Domain=iKELDADeviceErrorDomain Code=-3 \"No device connected\" "
              "UserInfo={NSLocalizedDescription=No device connected}");
    // Without a message the quoted part reads (null) and UserInfo is left out altogether.
    EXPECT_EQ(libmobiledeviceError::errorWithInstproxyError(-1)->description(),
              "Error Domain=iKELDADeviceErrorDomain Code=-1 \"(null)\"");
    // describe() takes the optional itself, so a caller can print a result without first testing
    // whether there was an error.
    EXPECT_EQ(describe(std::nullopt), "(null)");
}
