package zelk.neuralnet;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.Collections;
import java.util.ConcurrentModificationException;
import java.util.Set;
import java.util.WeakHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * The gate of one weight pair: who may evaluate a network on the pair, import weights into it,
 * or close a network, and when. Each network passes through its own {@link User}.
 *
 * <p>A user is IDLE; BUSY while one thread evaluates its network or imports the network's own
 * weights (taken by one compare-and-set, given back by a plain release store); CLOSED once
 * {@link User#close} holds it, and then the network's record may be released. An import into
 * shared weights raises {@code importing}, waits until no user on the pair is BUSY, imports and
 * lowers the flag. An evaluation reads the flag after it took its user: if raised, it gives the
 * user back and waits for the import to end. One of the two always sees the other (a
 * compare-and-set then a volatile read, against a volatile write then volatile reads: all in one
 * total order), so that no evaluation overlaps an import; and the next import waits until the
 * evaluations that gave way to the last one have started again, so that imports in a row never
 * hold them back for good.
 */
final class WeightsGate {
    /** Raised while an import runs: the users of the pair wait before they evaluate. */
    private volatile boolean importing;
    /** Evaluations that gave way to an import and have not started again since. */
    private final AtomicInteger givenWay = new AtomicInteger();
    /**
     * The users of shared weights, which an import waits for. Weakly: a network that is dropped
     * without being closed must stay collectable, so that its native memory is released.
     */
    private final Set<User> sharing = Collections.newSetFromMap(new WeakHashMap<>());

    /**
     * A user for a new network: one of those an import waits for when {@code sharingWeights};
     * a network with its own weights holds its user itself while it imports.
     */
    synchronized User newUser(boolean sharingWeights) {
        User u = new User();
        if (sharingWeights) {
            sharing.add(u);
        }
        return u;
    }

    /**
     * Runs {@code importNow} while no evaluation runs on a sharing network, and holds new ones
     * back until it returns. The caller holds what keeps imports one at a time.
     */
    void whileImporting(Runnable importNow) {
        for (int tries = 0; givenWay.get() > 0; tries++) {
            pause(tries);
        }
        // Raise, then read every user's state: a user that took itself before this write is
        // seen BUSY below; one that takes itself after it reads the flag raised and gives way.
        importing = true;
        try {
            synchronized (this) {
                for (User u : sharing) {
                    u.awaitIdle();
                }
            }
            importNow.run();
        } finally {
            importing = false;
        }
    }

    /**
     * One turn of a loop that waits for another thread: evaluations and imports take
     * microseconds to milliseconds, so spin first, then sleep in short steps.
     */
    private static void pause(int tries) {
        if (tries < 100) {
            Thread.onSpinWait();
        } else {
            LockSupport.parkNanos(20_000);
        }
    }

    private static final VarHandle STATE;
    private static final int IDLE = 0;
    private static final int BUSY = 1;
    private static final int CLOSED = 2;

    static {
        try {
            STATE = MethodHandles.lookup().findVarHandle(User.class, "state", int.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** One network's passage through the gate. */
    final class User {
        private int state;
        /** Set first by close(), so that calls fail while close() waits for an evaluation. */
        private volatile boolean closed;

        private User() {
        }

        boolean isClosed() {
            return closed;
        }

        /** @throws IllegalStateException if closed */
        void ensureOpen() {
            if (closed) {
                throw closedException();
            }
        }

        /**
         * Takes the network for this thread: on the normal path one compare-and-set and one
         * volatile read. Waits while an import into its shared weights runs.
         *
         * @throws IllegalStateException if closed
         * @throws ConcurrentModificationException if another thread holds it
         */
        void enter() {
            if (closed || !STATE.compareAndSet(this, IDLE, BUSY)) {
                throw busyOrClosed();
            }
            // Take, then read the flag: the other half of whileImporting's raise-then-read.
            if (importing) {
                giveWayToImport();
            }
        }

        private void giveWayToImport() {
            givenWay.incrementAndGet();
            try {
                do {
                    exit();
                    for (int tries = 0; importing; tries++) {
                        pause(tries);
                    }
                    if (closed || !STATE.compareAndSet(this, IDLE, BUSY)) {
                        throw busyOrClosed();
                    }
                } while (importing);
            } finally {
                givenWay.decrementAndGet();
            }
        }

        /** Gives the network back; the thread's writes before it are seen by the next holder. */
        void exit() {
            STATE.setRelease(this, IDLE);
        }

        /**
         * Marks the network closed, so that later calls fail, and waits until no evaluation (or
         * import of its own weights) holds it.
         *
         * @return true for the one call that closed it, which then releases what it held
         */
        boolean close() {
            closed = true;
            for (int tries = 0; !STATE.compareAndSet(this, IDLE, CLOSED); tries++) {
                if ((int) STATE.getVolatile(this) == CLOSED) {
                    return false; // another thread closed it
                }
                pause(tries);
            }
            return true;
        }

        private void awaitIdle() {
            for (int tries = 0; (int) STATE.getVolatile(this) == BUSY; tries++) {
                pause(tries);
            }
        }

        private RuntimeException busyOrClosed() {
            if (closed || (int) STATE.getVolatile(this) == CLOSED) {
                return closedException();
            }
            return new ConcurrentModificationException("network is in use by another thread "
                    + "(evaluating, or importing its weights): use a network from one thread at a "
                    + "time");
        }
    }

    private static IllegalStateException closedException() {
        return new IllegalStateException("network is closed");
    }
}
