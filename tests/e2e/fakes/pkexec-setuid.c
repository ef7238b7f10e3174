/* Stand-in for polkit's pkexec that, like the real one, is setuid root and
 * keeps the caller's real uid while it "authenticates", so that the caller
 * may signal it until then and no longer once it has become root in every
 * uid. Its state lives in ../state beside the bin directory it was copied
 * into, as with the shell stand-in:
 *   calls/NNN   one file per call, the argument vector NUL-separated,
 *               numbered under a lock (calls.lock) as the shell one does
 *   dismiss     present: the dialog dismissed, exit 126, nothing run
 *   refuse      present: the same, exit 126 (its older name)
 *   deny        present: not authorized, exit 127, nothing run
 *   sleep       seconds of "authentication", as the user's typing
 *   hold        present: then wait until it is gone, as the shell one does
 * The tests copy it there as root with mode 4755. */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char state[PATH_MAX];

static void record(int argc, char **argv) {
    char dir[PATH_MAX + 8], tmp[PATH_MAX + 32], path[PATH_MAX + 32];
    snprintf(dir, sizeof dir, "%s/calls", state);
    (void)mkdir(dir, 0755);
    /* Two calls close together must not take the same number. */
    snprintf(path, sizeof path, "%s/calls.lock", state);
    int lock = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0)
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    /* The first free number: calls are numbered from 000 without gaps. */
    int n = 0;
    for (;; ++n) {
        snprintf(path, sizeof path, "%s/%03d", dir, n);
        if (access(path, F_OK) != 0)
            break;
    }
    snprintf(tmp, sizeof tmp, "%s/%03d.tmp", dir, n);
    FILE *f = fopen(tmp, "w");
    if (f) {
        for (int i = 1; i < argc; ++i)
            fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
        fclose(f);
        (void)rename(tmp, path);
    }
    if (lock >= 0)
        close(lock);
}

static int present(const char *name) {
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", state, name);
    return access(path, F_OK) == 0;
}

static double seconds(const char *name) {
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", state, name);
    FILE *f = fopen(path, "r");
    char text[64] = "";
    if (!f)
        return 0;
    if (!fgets(text, sizeof text, f))
        text[0] = '\0';
    fclose(f);
    char *end = NULL;
    double s = strtod(text, &end);
    return end == text ? 0 : s;
}

int main(int argc, char **argv) {
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return 127;
    self[len] = '\0';
    /* ROOT/bin/pkexec: the state is in ROOT/state. */
    snprintf(state, sizeof state, "%s/state", dirname(dirname(self)));
    /* The answer is settled when the call begins, as in the shell stand-in. */
    double wait = seconds("sleep");
    const int dismissed = present("dismiss") || present("refuse");
    const int denied = present("deny");
    record(argc, argv);
    if (wait > 0) {
        struct timespec t = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    while (present("hold")) {
        struct timespec t = {0, 50000000L}; /* 50 ms */
        nanosleep(&t, NULL);
    }
    if (dismissed) {
        fputs("Error executing command as another user: Request dismissed\n", stderr);
        return 126;
    }
    if (denied) {
        fputs("Error executing command as another user: Not authorized\n", stderr);
        return 127;
    }
    if (argc < 2) {
        fputs("pkexec: no program given\n", stderr);
        return 127;
    }
    /* Authorised: root in every uid, as pkexec before it runs the program. */
    if (setgroups(0, NULL) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        perror("pkexec (simulated): cannot become root");
        return 127;
    }
    execvp(argv[1], argv + 1);
    perror("pkexec (simulated)");
    return 127;
}
