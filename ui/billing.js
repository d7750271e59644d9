// Subscription, invoices and support: filled by the subscription work.
