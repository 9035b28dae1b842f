// Auth-token generator.
#ifndef FNHOST_FNH_UUID_H
#define FNHOST_FNH_UUID_H

#define FNH_UUID_SIZE 37

// Writes a random version-4 UUID in lower case ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", 36
// characters and a zero) into `out`. The randomness comes from the kernel's cryptographic
// source. Returns 0, or -1 when no random bytes could be had.
int get_uuid(char* out);

#endif
