// Identifiers of the Win32 window's resources.
#pragma once

#define IDD_FORM1 100
#define IDC_BUTTON1 1001
#define IDC_EDIT1 1002
#define IDC_LABEL1 1003
#define IDC_LABEL5 1004
