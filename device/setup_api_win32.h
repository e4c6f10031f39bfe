// The seven entry points of the system's setup library that the class
// security request uses, as one table: loaded from the system folder, or a
// table a test installs to watch the calls without changing the machine.
#pragma once

#include <windows.h>
#include <setupapi.h>

struct SetupApiFunctions {
    HDEVINFO(WINAPI* CreateDeviceInfoListExA)(const GUID*, HWND, PCSTR, PVOID);
    HDEVINFO(WINAPI* GetClassDevsExA)(const GUID*, PCSTR, HWND, DWORD, HDEVINFO, PCSTR, PVOID);
    BOOL(WINAPI* DestroyDeviceInfoList)(HDEVINFO);
    BOOL(WINAPI* EnumDeviceInfo)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
    BOOL(WINAPI* SetDeviceRegistryPropertyA)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, const BYTE*, DWORD);
    BOOL(WINAPI* GetDeviceRegistryPropertyA)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD);
    BOOL(WINAPI* GetDeviceInstanceIdA)(HDEVINFO, PSP_DEVINFO_DATA, PSTR, DWORD, PDWORD);
};

// Tests only: the table the request uses instead of the system's (null: the
// system's again, loaded at the next request).
void SetSetupApiForTesting(const SetupApiFunctions* functions);
