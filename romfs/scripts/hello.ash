echo hello from the ROM drive
