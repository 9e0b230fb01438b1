#pragma once
#include <string>

namespace zv {

// The computer's identity: the hardware address of its network interface, the system version
// and fresh UUIDs for reports.
class GetMachineCode {
  public:
    // Reads the hardware address, logs its undashed text, stores the dashed form in
    // PcInfoModel's mac and returns the last 6 characters ("" when fewer are available).
    static std::string macAddress();
    // "0A1B2C3D4E5F" -> "0A-1B-2C-3D-4E-5F"; "" stays "".
    static std::string handleAddress(const std::string& address);
    // The system version text (it ends in a line feed). The name is historical.
    static std::string GetHardwareUUID();
    // A new random UUID as 36 upper-case characters.
    static std::string stringWithUUID();
};

}  // namespace zv
