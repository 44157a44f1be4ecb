/* The floor of start-up time of any process: an empty C program. */
int main(void) { return 0; }
