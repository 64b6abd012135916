// Network management error codes.
#pragma once

#define NERR_BASE 2100
#define NERR_PasswordTooShort (NERR_BASE + 145)
