/*
 * Gives the Windows bit masks, tags and result codes fixed values that need no Windows header, so
 * code on every system can test and report the same numbers. Bit masks are combined and tested
 * with `&`, while codes and enum values are compared whole. Failures come in three separate number
 * spaces (NTSTATUS, HRESULT and plain Win32), so a value has meaning only together with its
 * namespace. The numbers are Windows' own and must not be renumbered.
 */
#pragma once

// Windows numbers under our own names, used by every back end.

#include <cstddef>
#include <cstdint>

namespace veltrane::platform {

namespace attr {
inline constexpr std::uint32_t READONLY = 0x1;
inline constexpr std::uint32_t HIDDEN = 0x2;
inline constexpr std::uint32_t SYSTEM = 0x4;
inline constexpr std::uint32_t DIRECTORY = 0x10;
inline constexpr std::uint32_t ARCHIVE = 0x20;
// Stands for "no other attribute", so it is meaningful only alone and is left out of SETTABLE.
inline constexpr std::uint32_t NORMAL = 0x80;
inline constexpr std::uint32_t REPARSE_POINT = 0x400;
inline constexpr std::uint32_t OFFLINE = 0x1000;
inline constexpr std::uint32_t PINNED = 0x80000;
inline constexpr std::uint32_t UNPINNED = 0x100000;
// Bits a caller may set; the others describe the file and are computed.
inline constexpr std::uint32_t SETTABLE = READONLY | HIDDEN | SYSTEM | ARCHIVE | OFFLINE | PINNED | UNPINNED;
}  // namespace attr

namespace reparse {
// A single bit to test, not a whole tag. SYMLINK and MOUNT_POINT both contain it (0xA0000003 &
// 0x20000000 is non-zero), which is how FileAttributes::is_real_directory rules out links and
// junctions without listing tags.
inline constexpr std::uint32_t NAME_SURROGATE = 0x20000000;
inline constexpr std::uint32_t SYMLINK = 0xA000000C;
inline constexpr std::uint32_t MOUNT_POINT = 0xA0000003;
}  // namespace reparse

// NTSTATUS values a provider answers with, and the ones an opener sees.
namespace status {
inline constexpr std::uint32_t SUCCESS = 0;
inline constexpr std::uint32_t IO_TIMEOUT = 0xC00000B5;
inline constexpr std::uint32_t CLOUD_FILE_PROVIDER_NOT_RUNNING = 0xC000CF01;
inline constexpr std::uint32_t CLOUD_FILE_NOT_IN_SYNC = 0xC000CF08;
// Shares its name with a constant in hresult but not its value (0x8007017C there), so the two
// never compare equal.
inline constexpr std::uint32_t CLOUD_FILE_INVALID_REQUEST = 0xC000CF0B;
inline constexpr std::uint32_t CLOUD_FILE_AUTHENTICATION_FAILED = 0xC000CF0F;
inline constexpr std::uint32_t CLOUD_FILE_INSUFFICIENT_RESOURCES = 0xC000CF10;
inline constexpr std::uint32_t CLOUD_FILE_NETWORK_UNAVAILABLE = 0xC000CF11;
inline constexpr std::uint32_t CLOUD_FILE_UNSUCCESSFUL = 0xC000CF12;
inline constexpr std::uint32_t CLOUD_FILE_REQUEST_CANCELED = 0xC000CF1B;
}  // namespace status

namespace hresult {
inline constexpr std::uint32_t OK = 0;
inline constexpr std::uint32_t POINTER = 0x80004003;
inline constexpr std::uint32_t INVALID_ARG = 0x80070057;
// A wrapped Win32 code is 0x80070000 | code: 2 gives 0x80070002, and 1168 (0x490) gives
// 0x80070490. The values are unsigned, so cast a signed HRESULT before comparing.
inline constexpr std::uint32_t FILE_NOT_FOUND = 0x80070002;   // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr std::uint32_t PATH_NOT_FOUND = 0x80070003;
inline constexpr std::uint32_t ACCESS_DENIED = 0x80070005;
inline constexpr std::uint32_t NOT_FOUND = 0x80070490;        // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
inline constexpr std::uint32_t CLOUD_FILE_NOT_A_CLOUD_FILE = 0x80070178;
inline constexpr std::uint32_t CLOUD_FILE_ALREADY_CONNECTED = 0x8007017A;
inline constexpr std::uint32_t CLOUD_FILE_INVALID_REQUEST = 0x8007017C;
inline constexpr std::uint32_t CLOUD_FILE_NOT_UNDER_SYNC_ROOT = 0x80070186;
}  // namespace hresult

// Win32 error codes the registry and file calls give.
namespace win32_error {
inline constexpr std::uint32_t FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ACCESS_DENIED = 5;
inline constexpr std::uint32_t INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ALREADY_EXISTS = 183;
inline constexpr std::uint32_t MORE_DATA = 234;
inline constexpr std::uint32_t PIPE_BUSY = 231;
inline constexpr std::uint32_t FILE_TOO_LARGE = 223;
inline constexpr std::uint32_t NOT_FOUND = 1168;
}  // namespace win32_error

namespace cf {
enum class CallbackType : std::uint32_t {
  FetchData = 0,
  NotifyDelete = 9,
  NotifyRename = 11,
  NotifyRenameCompletion = 12,
  // Ends a callback table. Zero cannot do so because it is FetchData.
  None = 0xFFFFFFFF,
};

enum class OperationType : std::uint32_t { TransferData = 0, AckDelete = 6, AckRename = 7 };

inline constexpr std::uint32_t CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2;
inline constexpr std::uint32_t CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4;

inline constexpr std::uint32_t DELETE_FLAG_IS_DIRECTORY = 0x1;
inline constexpr std::uint32_t DELETE_FLAG_IS_UNDELETE = 0x2;
inline constexpr std::uint32_t RENAME_FLAG_IS_DIRECTORY = 0x1;
// The two scope bits tell the direction of a move: source alone is a move out of the sync root,
// target alone a move in, both a rename within it.
inline constexpr std::uint32_t RENAME_FLAG_SOURCE_IN_SCOPE = 0x2;
inline constexpr std::uint32_t RENAME_FLAG_TARGET_IN_SCOPE = 0x4;

inline constexpr std::uint32_t CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr std::uint32_t CREATE_FLAG_MARK_IN_SYNC = 0x2;
// Each call has its own flag set, so never mix prefixes: 0x2 marks in sync for create and update,
// but dehydrates here.
inline constexpr std::uint32_t CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr std::uint32_t CONVERT_FLAG_DEHYDRATE = 0x2;
inline constexpr std::uint32_t UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr std::uint32_t UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr std::uint32_t UPDATE_FLAG_CLEAR_IN_SYNC = 0x40;

inline constexpr std::uint32_t PROVIDER_STATUS_IDLE = 0x1;

// Largest identity blob a placeholder carries.
inline constexpr std::size_t MAX_IDENTITY = 4096;
// Data transfers start at multiples of this; only the last may be shorter.
inline constexpr std::int64_t TRANSFER_ALIGN = 4096;
}  // namespace cf

// Shell change notifications.
namespace shcne {
inline constexpr std::int32_t UPDATEITEM = 0x2000;
inline constexpr std::int32_t ASSOCCHANGED = 0x8000000;
// The F_ values say how the item pointers passed with an event are read: as ID lists or as
// wide-character paths.
inline constexpr std::uint32_t F_IDLIST = 0;
inline constexpr std::uint32_t F_PATHW = 5;
}  // namespace shcne

}  // namespace veltrane::platform
