/* A static program: the ELF tests read its headers, never run it. */
int main(void) { return 0; }
