// One function named by PROBE_NAME; its stubs load a library that is not
// there, or one that lacks it.
int PROBE_NAME(void);
int PROBE_NAME(void) { return 1; }
