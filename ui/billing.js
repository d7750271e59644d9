// Subscription, invoices and support: the settings screen's "subscription" tab (when the
// subscription ends, the container's plan, renewal and upgrade, the purchases with their
// invoices) and its "support" tab (open a ticket, read the answers, reply, close). Empty until
// that work lands. It will provide the hooks `billingOnline` (the connection, once online: ask
// for the subscription and the tickets) and `billingForget` (the account switch: nothing of the
// previous account stays), and the router's and settings screen's entries as they arrive.
'use strict';
